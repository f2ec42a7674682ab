import { useId } from "react";
import type { TabProps } from "./tab";

function ListArea(p: {
  label: string;
  rows: number;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  description: React.ReactNode;
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-2">
      <label htmlFor={id} className="text-sm font-medium">
        {p.label}
      </label>
      <textarea
        id={id}
        rows={p.rows}
        value={p.value}
        placeholder={p.placeholder}
        spellCheck={false}
        aria-describedby={`${id}-d`}
        onChange={(e) => p.onChange(e.target.value)}
        className="w-full min-h-[120px] resize-y rounded-sm border border-input bg-bg px-4 py-2 font-code text-sm text-fg placeholder:text-muted focus:border-accent outline-none"
      />
      <p id={`${id}-d`} className="text-sm text-muted m-0">
        {p.description}
      </p>
    </div>
  );
}

export function BrowserTab({ work, edit }: TabProps) {
  return (
    <>
      <ListArea
        label="File types the browser hands over"
        rows={5}
        value={work.fileTypesText}
        onChange={(v) => edit({ fileTypesText: v })}
        description="Extensions separated by spaces, like zip exe mp4. Hold Alt while clicking a link to keep it in the browser, or Ctrl to send any link here."
      />
      <ListArea
        label="Sites to leave to the browser"
        rows={4}
        value={work.sitesText}
        onChange={(v) => edit({ sitesText: v })}
        placeholder="*.bank.example"
        description={
          <>
            One per line. <code className="font-code">*.bank.example</code> covers every subdomain.
          </>
        }
      />
    </>
  );
}
