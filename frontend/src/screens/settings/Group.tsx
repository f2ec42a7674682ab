import type { ReactNode } from "react";

/** A legend over a few controls of one panel. */
export function Group({ legend, children }: { legend: string; children: ReactNode }) {
  return (
    <fieldset className="flex flex-col gap-2 border-0 p-0 m-0">
      <legend className="text-sm font-medium mb-2">{legend}</legend>
      {children}
    </fieldset>
  );
}

/** A hint indented under the control it explains. */
export function Hint({ children }: { children: ReactNode }) {
  return <p className="text-sm text-muted m-0 pl-[28px]">{children}</p>;
}
