// Modal dialogs say when they open, so that a pop-up opened before one (the speed menu) closes
// instead of staying above it: pop-ups sit above every dialog, and the one that opened first
// would cover the newer one's controls.
const closers = new Set<() => void>();

/** Calls `close` whenever a modal dialog opens; returns the unsubscribe function. */
export function closeOnModal(close: () => void): () => void {
  closers.add(close);
  return () => void closers.delete(close);
}

export function modalOpened(): void {
  for (const close of [...closers]) close();
}
