// The main window's toast: one message at a time, with an optional action, gone after a while.
// Messages that come while one is shown wait their turn, and each is up long enough to read
// before the next takes its place.
import { useCallback, useEffect, useState } from "react";
import { Button } from "../../ui/Button";
import { InlineAlert, type FeedbackTone } from "../../ui/Feedback";
import type { Needs } from "../../ui/Needs";

export interface ToastState {
  tone: FeedbackTone;
  text: string;
  action?: { label: string; run: () => void; needs?: Needs };
  n: number;
}

/** `replace`: the message takes the place of the one just given (a fuller word on the same thing). */
export type ShowToast = (tone: FeedbackTone, text: string, action?: ToastState["action"], replace?: boolean) => void;

/** How long a message stays when nothing waits, and at least when another one does. */
export const TOAST_MS = 6000;
export const TOAST_ACTION_MS = 15000;
export const TOAST_READ_MS = 4000;

interface Toasts {
  shown: ToastState | null;
  since: number; // when the shown one came up
  waiting: ToastState[];
}

export function useToast() {
  const [q, setQ] = useState<Toasts>({ shown: null, since: 0, waiting: [] });
  const show: ShowToast = useCallback((tone, text, action, replace) => {
    setQ((q) => {
      const t = { tone, text, action, n: (q.shown?.n ?? 0) + q.waiting.length + 1 };
      if (!q.shown || (replace && q.waiting.length === 0)) return { ...q, shown: t, since: Date.now() };
      if (replace) return { ...q, waiting: [...q.waiting.slice(0, -1), t] };
      // The same words once more add nothing to read.
      if ([q.shown, ...q.waiting].some((w) => w.text === text && !w.action && !action)) return q;
      return { ...q, waiting: [...q.waiting, t] };
    });
  }, []);
  // The shown message goes; the next one waiting comes up.
  const close = useCallback(
    () => setQ((q) => ({ shown: q.waiting[0] ?? null, since: Date.now(), waiting: q.waiting.slice(1) })),
    [],
  );
  return { toast: q.shown, since: q.since, waiting: q.waiting.length, show, close };
}

export function ToastView({
  toast,
  since,
  waiting,
  onDone,
}: {
  toast: ToastState | null;
  since: number;
  waiting: number;
  onDone: () => void;
}) {
  const others = waiting > 0;
  useEffect(() => {
    if (!toast) return;
    const full = toast.action ? TOAST_ACTION_MS : TOAST_MS;
    const t = setTimeout(onDone, Math.max(0, (others ? TOAST_READ_MS : full) - (Date.now() - since)));
    return () => clearTimeout(t);
  }, [toast, since, others, onDone]);
  if (!toast) return null;
  return (
    <div className="fixed right-6 bottom-[36px] z-40 w-[360px] max-w-[calc(100vw-24px)] shadow-pop rounded-md bg-raised">
      <InlineAlert
        tone={toast.tone}
        action={
          toast.action && (
            <Button size="sm" needs={toast.action.needs} onPress={toast.action.run}>
              {toast.action.label}
            </Button>
          )
        }
      >
        {toast.text}
      </InlineAlert>
    </div>
  );
}
