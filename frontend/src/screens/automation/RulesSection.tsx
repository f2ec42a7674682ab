// One section of the Automation tab: the packager rules, the filters or the views, with their
// switches, order (rules only), editor and removal. The list shown is always one the core gave.
// A removal is asked for first, as every delete of the window is: a bin pressed by mistake would
// take a rule that can't be brought back.
import { useCallback, useEffect, useState } from "react";
import { ArrowDown, ArrowUp, Pencil, Plus, Trash2 } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import { loadQuietly } from "../../lib/quietly";
import type { Rule, RuleKind } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { Checkbox } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";
import { RuleDialog } from "./RuleDialog";
import { blankRule, describe, KIND_TEXT } from "./ruleText";

export function RulesSection({ kind }: { kind: RuleKind }) {
  const text = KIND_TEXT[kind];
  const [list, setList] = useState<Rule[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Rule | null>(null);
  const [deleting, setDeleting] = useState<Rule | null>(null);

  const load = useCallback(
    () =>
      api()
        .rulesList(kind)
        .then((rules) => setList(rules))
        .catch((e) => {
          setList(null);
          setError(errorMessage(e));
        }),
    [kind],
  );
  useEffect(() => void load(), [load]);

  // Every change goes through here: a success clears the alert, a failure shows it.
  const run = async (step: () => Promise<void>) => {
    try {
      await step();
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
      return false;
    }
    return true;
  };

  const toggle = (r: Rule) => run(async () => setList(await api().ruleSave({ ...r, enabled: !r.enabled })));

  const move = async (from: number, to: number) => {
    if (!list) return;
    const next = [...list];
    const [item] = next.splice(from, 1);
    next.splice(to, 0, item);
    setList(next);
    const ok = await run(() => api().rulesReorder(next.map((r) => r.id)));
    // An order the core did not store must not stay on screen.
    if (!ok) await loadQuietly(() => api().rulesList(kind), setList);
  };

  const remove = (r: Rule) =>
    run(async () => {
      await api().ruleDelete(r.id);
      setList(await api().rulesList(kind));
    });

  return (
    <section aria-labelledby={`rules-${kind}`} className="flex flex-col gap-4">
      <div>
        <h3 id={`rules-${kind}`} className="text-md font-semibold m-0">
          {text.title}
        </h3>
        <p className="text-sm text-muted m-0 mt-1">{text.hint}</p>
      </div>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {list && list.length === 0 && <p className="text-sm text-muted m-0">None yet.</p>}
      {list && list.length > 0 && (
        <ul className="flex flex-col m-0 p-0 list-none border border-line rounded-md divide-y divide-line">
          {list.map((r, i) => (
            <li key={r.id} className="flex items-center gap-4 px-4 py-2">
              <Checkbox isSelected={r.enabled} needs="ruleSave" onChange={() => void toggle(r)}>
                <span className="sr-only">Turn {r.name} on</span>
              </Checkbox>
              <div className="flex-1 min-w-0">
                <div className={`truncate ${r.enabled ? "" : "text-muted"}`}>{r.name}</div>
                <div className="truncate text-sm text-muted">{describe(r)}</div>
              </div>
              {kind === "packager" && (
                <>
                  <IconButton
                    label="Move up"
                    size="sm"
                    needs="rulesReorder"
                    isDisabled={i === 0}
                    onPress={() => void move(i, i - 1)}
                  >
                    <ArrowUp aria-hidden className="size-icon-md" />
                  </IconButton>
                  <IconButton
                    label="Move down"
                    size="sm"
                    needs="rulesReorder"
                    isDisabled={i === list.length - 1}
                    onPress={() => void move(i, i + 1)}
                  >
                    <ArrowDown aria-hidden className="size-icon-md" />
                  </IconButton>
                </>
              )}
              <IconButton label={`Edit ${r.name}`} size="sm" needs="ruleSave" onPress={() => setEditing(r)}>
                <Pencil aria-hidden className="size-icon-md" />
              </IconButton>
              <IconButton label={`Delete ${r.name}`} size="sm" needs="ruleDelete" onPress={() => setDeleting(r)}>
                <Trash2 aria-hidden className="size-icon-md" />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
      <div>
        <Button
          size="sm"
          icon={<Plus aria-hidden className="size-icon-md" />}
          needs="ruleSave"
          onPress={() => setEditing(blankRule(kind))}
        >
          Add {text.one}
        </Button>
      </div>
      <Dialog
        title={`Delete the ${text.one} "${deleting?.name ?? ""}"?`}
        description="This can't be undone."
        size="sm"
        role="alertdialog"
        dismissable={false}
        isOpen={!!deleting}
        onClose={() => setDeleting(null)}
        footer={
          <>
            <Button variant="ghost" autoFocus onPress={() => setDeleting(null)}>
              Cancel
            </Button>
            <Button
              variant="danger"
              onPress={() => {
                const r = deleting!;
                setDeleting(null);
                void remove(r);
              }}
            >
              Delete
            </Button>
          </>
        }
      />
      <RuleDialog
        rule={editing}
        onClose={() => setEditing(null)}
        onSaved={(rules) => {
          setList(rules);
          setError(null);
          setEditing(null);
        }}
      />
    </section>
  );
}
