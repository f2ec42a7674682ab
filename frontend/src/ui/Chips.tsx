// A labelled group of toggle chips of which any number may be on, for narrowing a list.
import type { ReactNode } from "react";
import { ToggleButton } from "react-aria-components";

export function ToggleChips<K extends string>({
  label,
  items,
  on,
  onChange,
  mono,
}: {
  label: string;
  items: { id: K; content: ReactNode }[];
  on: ReadonlySet<K>;
  onChange: (next: Set<K>) => void;
  mono?: boolean;
}) {
  return (
    <div role="group" aria-label={label} className="flex flex-wrap gap-2">
      {items.map((item) => (
        <ToggleButton
          key={item.id}
          isSelected={on.has(item.id)}
          onChange={(selected) => {
            const next = new Set(on);
            if (selected) next.add(item.id);
            else next.delete(item.id);
            onChange(next);
          }}
          className={`rounded-full border border-line px-3 py-1 text-xs ${mono ? "font-code" : ""} data-[selected]:border-accent data-[selected]:bg-selected data-[focus-visible]:outline-2 data-[focus-visible]:outline-focus outline-none`}
        >
          {item.content}
        </ToggleButton>
      ))}
    </div>
  );
}
