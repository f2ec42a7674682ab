// Feedback blocks: alerts, empty states and lists of facts. Colour is never the only
// signal: every tone carries its icon too.
import type { ReactNode } from "react";
import { CircleCheck, CircleExclamationPoint, Info, TriangleExclamationPoint, type LucideIcon } from "lucide-react";

export type FeedbackTone = "info" | "warning" | "danger" | "success";

const TONE: Record<FeedbackTone, { icon: LucideIcon; text: string; bar: string; tint: string }> = {
  info: { icon: Info, text: "text-accent", bar: "bg-accent", tint: "tint-accent" },
  warning: { icon: TriangleExclamationPoint, text: "text-warning", bar: "bg-warning", tint: "tint-warning" },
  danger: { icon: CircleExclamationPoint, text: "text-danger", bar: "bg-danger", tint: "tint-danger" },
  success: { icon: CircleCheck, text: "text-success", bar: "bg-success", tint: "tint-success" },
};

export function InlineAlert({
  tone = "info",
  children,
  action,
  className,
}: {
  tone?: FeedbackTone;
  children: ReactNode;
  action?: ReactNode;
  className?: string;
}) {
  const t = TONE[tone];
  const Icon = t.icon;
  return (
    <div
      role={tone === "danger" ? "alert" : "status"}
      className={`relative flex items-start gap-4 rounded-md pl-7 pr-5 py-4 overflow-hidden ${t.tint} ${className ?? ""}`}
    >
      <span aria-hidden className={`absolute left-0 top-0 bottom-0 w-[3px] ${t.bar}`} />
      <Icon aria-hidden className={`size-icon-md mt-[2px] ${t.text}`} />
      <div className="flex-1 min-w-0 selectable text-fg">{children}</div>
      {action && <div className="shrink-0">{action}</div>}
    </div>
  );
}

export function EmptyState({
  icon: Icon,
  title,
  children,
  action,
}: {
  icon: LucideIcon;
  title: string;
  children?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="flex flex-col items-center text-center p-16 gap-4">
      <Icon aria-hidden className="size-[32px] text-muted" />
      <h2 className="text-xl font-semibold m-0">{title}</h2>
      {children && <p className="text-base text-muted max-w-[360px] m-0">{children}</p>}
      {action}
    </div>
  );
}

export function KeyValue({ items }: { items: [string, ReactNode][] }) {
  return (
    <dl className="grid grid-cols-2 gap-x-8 gap-y-4 m-0">
      {items.map(([label, value]) => (
        <div key={label} className="min-w-0">
          <dt className="text-sm text-muted">{label}</dt>
          <dd className="m-0 text-base truncate selectable">{value}</dd>
        </div>
      ))}
    </dl>
  );
}
