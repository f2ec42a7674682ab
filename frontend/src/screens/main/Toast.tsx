// The main window's one toast: the latest message, with an optional action, gone after a while.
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

export type ShowToast = (tone: FeedbackTone, text: string, action?: ToastState["action"]) => void;

export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const show: ShowToast = useCallback((tone, text, action) => {
    setToast((t) => ({ tone, text, action, n: (t?.n ?? 0) + 1 }));
  }, []);
  const close = useCallback(() => setToast(null), []);
  return { toast, show, close };
}

export function ToastView({ toast, onDone }: { toast: ToastState | null; onDone: () => void }) {
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(onDone, toast.action ? 15000 : 6000);
    return () => clearTimeout(t);
  }, [toast, onDone]);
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
