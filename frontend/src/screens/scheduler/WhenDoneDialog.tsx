// The countdown alert before a when-done action, from which the person cancels it.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import { plural } from "../../lib/format";
import type { ScheduleState } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { useSchedule } from "./useSchedule";

export const ACTION_TEXT: Record<string, string> = {
  sleep: "The computer will go to sleep",
  hibernate: "The computer will hibernate",
  shutdown: "The computer will shut down",
  exit_app: "OVIK will quit",
};

/** Whole seconds until `at` (rounded up, never below 0); 0 when there is no time. */
export function secondsLeft(at: number | null, now: number): number {
  if (at === null) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export const hasCountdown = (s: ScheduleState | null) => !!s?.pendingAction && s.pendingAction !== "none";

/** The countdown before a when-done action; mounted once in the main window. */
export function WhenDoneDialog() {
  const [state, setState] = useSchedule();
  const [now, setNow] = useState(() => Date.now());
  const [error, setError] = useState<string | null>(null);
  const pending = hasCountdown(state);

  useEffect(() => {
    if (!pending) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [pending]);
  useEffect(() => {
    if (!pending) setError(null);
  }, [pending]);

  if (!state || !pending) return null;
  const action = state.pendingAction!;
  const n = secondsLeft(state.pendingAt, now);
  // A cancel that fails is said, and the dialog stays with "Cancel" live: the action would
  // otherwise run while the person believes it was stopped.
  const cancel = () =>
    api()
      .scheduleCancelAction()
      .then((answer) => {
        setError(null);
        setState(answer);
      })
      .catch((e) => setError(errorMessage(e)));

  return (
    <Dialog
      isOpen
      role="alertdialog"
      size="sm"
      title="Downloads finished"
      onClose={cancel}
      footer={
        <Button variant="primary" autoFocus onPress={cancel}>
          Cancel
        </Button>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <p className="m-0">
        {ACTION_TEXT[action] ?? action} in <span className="font-semibold tabular-nums">{n}</span> second{plural(n)}.
      </p>
    </Dialog>
  );
}
