// Stands in for a section whose screen isn't built yet, so the tab never offers a
// control whose command doesn't exist.
import type { LucideIcon } from "lucide-react";
import { EmptyState } from "../../ui/Feedback";

export function NotHereYet({ icon, title }: { icon: LucideIcon; title: string }) {
  return (
    <EmptyState icon={icon} title={title}>
      This section isn't in OVIK yet.
    </EmptyState>
  );
}
