// The saved archive passwords on the settings dialog's Archives tab: add one, show one at a
// time, remove one. Shown texts live only as long as the list; the core never sends them
// unless a row is shown.
import { useEffect, useState } from "react";
import { Input, TextField as AriaTextField } from "react-aria-components";
import { Eye, EyeOff, Plus, Trash } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import type { SavedPassword } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { inputClass } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";
import { IfCore } from "../../ui/Needs";

/** The masked form of a saved password: one bullet per character, at most 16. */
export function bullets(length: number): string {
  return "•".repeat(Math.min(Math.max(length, 0), 16));
}

export function usageText(hits: number): string {
  return hits > 0 ? `worked ${hits}×` : "not used yet";
}

export function PasswordList() {
  const [list, setList] = useState<SavedPassword[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<Record<string, string>>({});
  const [draft, setDraft] = useState("");

  useEffect(() => {
    let live = true;
    api()
      .passwordsList()
      .then((l) => live && setList(l))
      .catch((e) => live && setError(errorMessage(e)));
    return () => {
      live = false;
    };
  }, []);

  const answer = async (call: Promise<SavedPassword[]>) => {
    try {
      setList(await call);
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const add = async () => {
    if (!draft) return;
    const value = draft;
    setDraft("");
    await answer(api().passwordAdd(value));
  };

  const toggle = async (id: string) => {
    if (id in shown) {
      setShown(({ [id]: _, ...rest }) => rest);
      return;
    }
    try {
      const text = await api().passwordReveal(id);
      setShown((s) => ({ ...s, [id]: text }));
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const remove = async (id: string) => {
    setShown(({ [id]: _, ...rest }) => rest);
    await answer(api().passwordRemove(id));
  };

  return (
    <section aria-labelledby="archive-passwords" className="flex flex-col gap-3">
      <h3 id="archive-passwords" className="text-base font-semibold">
        Archive passwords
      </h3>
      <p className="text-sm text-muted">
        Tried in order, most successful first, whenever an archive is locked. Stored encrypted on this computer.
      </p>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {list && list.length === 0 && <p className="text-sm text-muted">No saved passwords yet.</p>}
      {list && list.length > 0 && (
        <ul aria-label="Saved passwords" className="flex flex-col gap-2">
          {list.map((p) => {
            const text = shown[p.id];
            return (
              <li key={p.id} className="flex items-center gap-3 rounded-sm border border-line px-4 h-control-lg">
                <span className={`font-code text-sm flex-1 min-w-0 truncate ${text !== undefined ? "selectable" : ""}`}>
                  {text !== undefined ? text : bullets(p.length)}
                </span>
                <span className="text-sm text-muted shrink-0">{usageText(p.hits)}</span>
                <IconButton
                  label={text !== undefined ? "Hide" : "Show"}
                  size="sm"
                  needs="passwordReveal"
                  onPress={() => void toggle(p.id)}
                >
                  {text !== undefined ? (
                    <EyeOff aria-hidden className="size-icon-sm" />
                  ) : (
                    <Eye aria-hidden className="size-icon-sm" />
                  )}
                </IconButton>
                <IconButton label="Remove" size="sm" needs="passwordRemove" onPress={() => void remove(p.id)}>
                  <Trash aria-hidden className="size-icon-sm" />
                </IconButton>
              </li>
            );
          })}
        </ul>
      )}
      <IfCore needs="passwordAdd">
        <div className="flex items-center gap-3">
          <AriaTextField aria-label="New password" type="password" value={draft} onChange={setDraft} className="flex-1">
            <Input
              placeholder="Add a password"
              spellCheck={false}
              className={`${inputClass} font-code text-sm`}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void add();
                }
              }}
            />
          </AriaTextField>
          <Button icon={<Plus aria-hidden className="size-icon-md" />} isDisabled={!draft} onPress={() => void add()}>
            Add
          </Button>
        </div>
      </IfCore>
    </section>
  );
}
