// Modal dialogs say when they open and close. A pop-up opened before one (the speed menu) closes
// when a dialog opens instead of staying above it: pop-ups sit above every dialog, and the one
// that opened first would cover the newer one's controls. And what comes up by itself (the
// finished dialog) can wait until no dialog is open, so that it never takes the keyboard from
// one the person is typing in.
const closers = new Set<() => void>();
const calmed = new Set<() => void>();
let open = 0;

/** Calls `close` whenever a modal dialog opens; returns the unsubscribe function. */
export function closeOnModal(close: () => void): () => void {
  closers.add(close);
  return () => void closers.delete(close);
}

/** A modal dialog has opened; the function returned says it closed (once, however often called). */
export function modalOpened(): () => void {
  open++;
  for (const close of [...closers]) close();
  let closed = false;
  return () => {
    if (closed) return;
    closed = true;
    open--;
    if (open === 0) for (const f of [...calmed]) f();
  };
}

/** How many modal dialogs are open now. */
export const modalsOpen = () => open;

/** Calls `f` each time the last open modal dialog closes; returns the unsubscribe function. */
export function onNoModal(f: () => void): () => void {
  calmed.add(f);
  return () => void calmed.delete(f);
}
