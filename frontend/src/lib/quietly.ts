// The only two ways a failed call goes unshown, each for the reason it states. Every other
// failure reaches the person: in the toast, or in the alert of the dialog or section where it
// happened.

/**
 * Loads in the background, after a change the person did not make here, or to put back what a
 * failure that is already shown left on screen. One that fails keeps what is shown: the next
 * change loads again, and a core that cannot answer shows in the download list's own error.
 */
export function loadQuietly<T>(load: () => Promise<T>, set: (v: T) => void): Promise<void> {
  return load()
    .then(set)
    .catch(() => {});
}

/**
 * Tells the core to let go of something the person has just closed (a browser catch, a pairing
 * offer). Nothing shown waits for the answer, and what the core holds runs out by itself.
 */
export function sendQuietly(send: () => Promise<unknown>): void {
  send().catch(() => {});
}
