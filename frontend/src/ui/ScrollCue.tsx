// The cue of a row that scrolls sideways: while more of it lies past an edge, that edge
// fades out under a chevron that scrolls on, so that hidden tools are never unseen.
import { useLayoutEffect, useState, type RefObject } from "react";
import { TipButton } from "./Button";
import { ChevronLeft, ChevronRight } from "lucide-react";

export function ScrollCues({ target, more }: { target: RefObject<HTMLElement | null>; more: string }) {
  const [past, setPast] = useState({ before: false, after: false });
  useLayoutEffect(() => {
    const el = target.current;
    if (!el) return;
    const check = () => {
      const before = el.scrollLeft > 1;
      const after = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
      setPast((p) => (p.before === before && p.after === after ? p : { before, after }));
    };
    check();
    el.addEventListener("scroll", check, { passive: true });
    const ro = new ResizeObserver(check);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", check);
      ro.disconnect();
    };
  }, [target]);
  const by = (dir: number) => {
    const el = target.current;
    el?.scrollBy({ left: dir * el.clientWidth * 0.8, behavior: "smooth" });
  };
  return (
    <>
      {past.before && <Cue side="before" label={`Earlier ${more}`} onPress={() => by(-1)} />}
      {past.after && <Cue side="after" label={`More ${more}`} onPress={() => by(1)} />}
    </>
  );
}

function Cue({ side, label, onPress }: { side: "before" | "after"; label: string; onPress: () => void }) {
  const Icon = side === "after" ? ChevronRight : ChevronLeft;
  return (
    // Keyboard users walk the row with the arrow keys, which scroll it; the cue is for the eye and the mouse.
    <div
      className={`absolute inset-y-0 ${side === "after" ? "right-0 justify-end bg-linear-to-l" : "left-0 justify-start bg-linear-to-r"} w-[48px] flex items-center from-surface from-40% to-transparent pointer-events-none`}
    >
      <TipButton
        label={label}
        excludeFromTabOrder
        onPress={onPress}
        className="pointer-events-auto h-[28px] w-[20px] inline-flex items-center justify-center rounded-sm border border-line bg-raised text-muted data-[hovered]:text-fg"
      >
        <Icon aria-hidden className="size-icon-sm" />
      </TipButton>
    </div>
  );
}
