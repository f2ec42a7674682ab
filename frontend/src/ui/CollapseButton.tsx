// The chevron that folds a package's rows away and back, in the download list and the grabber.
import { ChevronDown, ChevronRight } from "lucide-react";
import { Glyph } from "./Glyph";
import { RowButton } from "./RowButton";

export function CollapseButton({
  name,
  collapsed,
  onToggle,
}: {
  name: string;
  collapsed: boolean;
  onToggle: () => void;
}) {
  return (
    <RowButton
      label={`${collapsed ? "Expand" : "Collapse"} ${name}`}
      onPress={onToggle}
      className="h-[20px] w-[20px] shrink-0 inline-flex items-center justify-center rounded-sm text-muted hover:bg-surface"
    >
      <Glyph icon={collapsed ? ChevronRight : ChevronDown} className="size-icon-sm" />
    </RowButton>
  );
}
