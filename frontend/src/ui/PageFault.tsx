// What a window shows when drawing it failed as a whole: what failed, and a way to draw it
// again. The core is not touched by the fault: downloads go on.
import { CircleExclamationPoint } from "lucide-react";
import { Button } from "./Button";
import { EmptyState } from "./Feedback";

export function PageFault({ fault, onRetry }: { fault: string; onRetry: () => void }) {
  return (
    <div role="alert" className="h-full flex items-center justify-center">
      <EmptyState
        icon={CircleExclamationPoint}
        title="This window couldn't be shown"
        action={
          <Button variant="primary" onPress={onRetry}>
            Show it again
          </Button>
        }
      >
        <span className="selectable">Something went wrong while drawing it: {fault}</span>. Your downloads go on.
      </EmptyState>
    </div>
  );
}
