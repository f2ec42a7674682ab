// The rule editor with its tester. It edits a copy: nothing changes until Save, and the core
// judges everything (names, conditions, sizes); the dialog only shows what it answers.
import { useEffect, useState } from "react";
import { Check, Plus, X } from "lucide-react";
import { Input, Label, TextField as AriaTextField } from "react-aria-components";
import { api, errorMessage } from "../../lib/api";
import type { Condition, Rule, RuleTest } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { inputClass, Select, TextField } from "../../ui/Field";
import { InlineAlert } from "../../ui/Feedback";
import { IfCore } from "../../ui/Needs";
import { PRIORITIES } from "../downloads/marks";
import { FIELDS, fieldLabel, KIND_TEXT, opLabel, opsFor, withField } from "./ruleText";

const PRIORITY_ITEMS = [
  { id: "none", name: "Leave as is" },
  ...PRIORITIES.map((p) => ({ id: String(p.id), name: p.name })),
];
const EXTRACT_ITEMS = [
  { id: "none", name: "Follow Settings" },
  { id: "true", name: "Always" },
  { id: "false", name: "Never" },
];

function ConditionRow({
  c,
  n,
  onChange,
  onRemove,
  canRemove,
}: {
  c: Condition;
  n: number;
  onChange: (c: Condition) => void;
  onRemove: () => void;
  canRemove: boolean;
}) {
  const first = n === 1;
  return (
    <div className="flex items-end gap-3">
      <Select
        label={first ? "Field" : `Field ${n}`}
        hideLabel={!first}
        items={FIELDS}
        selectedKey={c.field}
        onChange={(field) => onChange(withField(c, field))}
        className="w-[150px] shrink-0"
      />
      <Select
        label={first ? "Compare" : `Compare ${n}`}
        hideLabel={!first}
        items={opsFor(c.field)}
        selectedKey={c.op}
        onChange={(op) => onChange({ ...c, op })}
        className="w-[170px] shrink-0"
      />
      <AriaTextField value={c.value} onChange={(value) => onChange({ ...c, value })} className="flex-1 min-w-0">
        <Label className="sr-only">Value {n}</Label>
        <Input
          spellCheck={false}
          placeholder={FIELDS.find((f) => f.id === c.field)?.placeholder}
          className={`${inputClass} font-code text-sm`}
        />
      </AriaTextField>
      <IconButton label="Remove condition" isDisabled={!canRemove} onPress={onRemove}>
        <X aria-hidden className="size-icon-md" />
      </IconButton>
    </div>
  );
}

function TestResult({ rule, result }: { rule: Rule; result: RuleTest }) {
  return (
    <div role="status" className="flex flex-col gap-2 text-sm">
      <div className={result.matches ? "text-success font-medium" : "text-muted"}>
        {result.matches ? "Matches." : "Doesn't match."}
      </div>
      <ul className="m-0 p-0 list-none flex flex-col gap-1">
        {rule.conditions.map((c, i) => {
          const held = result.conditions[i] ?? false;
          return (
            <li key={i} className="flex items-center gap-2">
              {held ? (
                <Check aria-hidden className="size-icon-md text-success" />
              ) : (
                <X aria-hidden className="size-icon-md text-muted" />
              )}
              <span className="sr-only">{held ? "true:" : "false:"}</span>
              <span>
                {fieldLabel(c.field)} {opLabel(c.op)} {c.value}
              </span>
            </li>
          );
        })}
      </ul>
      {result.needsSize && <div className="text-muted">Add a size to test the size condition.</div>}
      {result.package !== null && (
        <div>
          Package: <span className="font-code">{result.package}</span>
        </div>
      )}
      {result.folder !== null && (
        <div>
          Folder: <span className="font-code">{result.folder}</span>
        </div>
      )}
    </div>
  );
}

export function RuleDialog({
  rule,
  onClose,
  onSaved,
}: {
  rule: Rule | null;
  onClose: () => void;
  onSaved: (rules: Rule[]) => void;
}) {
  const [draft, setDraft] = useState<Rule | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The tester's sample stays as typed from one opening to the next.
  const [sample, setSample] = useState("");
  const [size, setSize] = useState("");
  // The result keeps the rule it was made for, so later edits cannot mislabel its lines.
  const [result, setResult] = useState<{ rule: Rule; test: RuleTest } | null>(null);
  const [testError, setTestError] = useState<string | null>(null);

  useEffect(() => {
    setDraft(rule ? structuredClone(rule) : null);
    setError(null);
    setResult(null);
    setTestError(null);
    setBusy(false);
  }, [rule]);

  const kind = draft?.kind ?? rule?.kind ?? "packager";
  const text = KIND_TEXT[kind];
  const edit = (patch: Partial<Rule>) => setDraft((d) => (d ? { ...d, ...patch } : d));
  const editActions = (patch: Partial<Rule["actions"]>) =>
    setDraft((d) => (d ? { ...d, actions: { ...d.actions, ...patch } } : d));
  const setConditions = (conditions: Condition[]) => edit({ conditions });

  const test = async () => {
    if (!draft || !sample.trim()) return;
    try {
      const tested = structuredClone(draft);
      setResult({ rule: tested, test: await api().ruleTest(tested, sample.trim(), size === "" ? null : size) });
      setTestError(null);
    } catch (e) {
      setResult(null);
      setTestError(errorMessage(e));
    }
  };

  const save = async () => {
    if (!draft || busy) return;
    setBusy(true);
    try {
      onSaved(await api().ruleSave({ ...draft, name: draft.name.trim() }));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const conditions = draft?.conditions ?? [];
  return (
    <Dialog
      title={rule?.id ? `Edit ${text.one}` : `New ${text.one}`}
      isOpen={!!rule}
      onClose={onClose}
      size="lg"
      footer={
        <>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={busy} onPress={() => void save()}>
            Save
          </Button>
        </>
      }
    >
      {draft && (
        <>
          {error && <InlineAlert tone="danger">{error}</InlineAlert>}
          <TextField
            label="Name"
            value={draft.name}
            onChange={(name) => edit({ name })}
            placeholder={text.placeholder}
            autoFocus
          />
          <fieldset className="flex flex-col gap-3 border-0 p-0 m-0">
            <legend className="text-sm font-medium mb-2">When every one of these is true</legend>
            {conditions.map((c, i) => (
              <ConditionRow
                key={i}
                c={c}
                n={i + 1}
                canRemove={conditions.length > 1}
                onChange={(next) => setConditions(conditions.map((x, j) => (j === i ? next : x)))}
                onRemove={() => setConditions(conditions.filter((_, j) => j !== i))}
              />
            ))}
            <div>
              <Button
                size="sm"
                variant="ghost"
                icon={<Plus aria-hidden className="size-icon-md" />}
                onPress={() => setConditions([...conditions, { field: "host", op: "is", value: "" }])}
              >
                Add condition
              </Button>
            </div>
          </fieldset>
          {draft.kind === "packager" && (
            <fieldset className="border-0 p-0 m-0">
              <legend className="text-sm font-medium mb-2">Then</legend>
              <div className="grid gap-6 grid-cols-1 min-[560px]:grid-cols-2">
                <TextField
                  label="Package name"
                  mono
                  value={draft.actions.package ?? ""}
                  onChange={(v) => editActions({ package: v === "" ? null : v })}
                  placeholder="{base}"
                  description="{base} file name without part numbers, {host} site, {ext} type"
                />
                <TextField
                  label="Folder"
                  mono
                  value={draft.actions.folder ?? ""}
                  onChange={(v) => editActions({ folder: v === "" ? null : v })}
                  placeholder="By category"
                  description="A plain name goes inside your Downloads folder"
                />
                <Select
                  label="Priority"
                  items={PRIORITY_ITEMS}
                  selectedKey={draft.actions.priority === null ? "none" : String(draft.actions.priority)}
                  onChange={(id) => editActions({ priority: id === "none" ? null : Number(id) })}
                />
                <Select
                  label="Unpack archives"
                  items={EXTRACT_ITEMS}
                  selectedKey={draft.actions.extract === null ? "none" : String(draft.actions.extract)}
                  onChange={(id) => editActions({ extract: id === "none" ? null : id === "true" })}
                />
              </div>
            </fieldset>
          )}
          <IfCore needs="ruleTest">
            <fieldset className="flex flex-col gap-4 rounded-md border border-line px-6 py-4 m-0">
              <legend className="text-sm font-medium px-1">Try it</legend>
              <div className="flex items-end gap-3">
                <TextField
                  label="Sample link"
                  mono
                  className="flex-1 min-w-0"
                  value={sample}
                  onChange={(v) => {
                    setSample(v);
                    setResult(null);
                  }}
                  placeholder="https://example.com/Show.S01E02.mkv"
                  onEnter={() => void test()}
                />
                <TextField
                  label="Size"
                  className="w-[120px]"
                  value={size}
                  onChange={(v) => {
                    setSize(v);
                    setResult(null);
                  }}
                  placeholder="optional"
                />
                <Button isDisabled={!sample.trim()} onPress={() => void test()}>
                  Test
                </Button>
              </div>
              {testError && <InlineAlert tone="danger">{testError}</InlineAlert>}
              {result && <TestResult rule={result.rule} result={result.test} />}
            </fieldset>
          </IfCore>
        </>
      )}
    </Dialog>
  );
}
