// The words of the rule editor: kinds, fields, operators, the empty item and the one-line
// description of a rule. Pure data and functions, shared by the section and the editor.
import type { Condition, Rule, RuleKind } from "../../lib/types";
import { PRIORITIES } from "../downloads/marks";

export const KIND_TEXT: Record<RuleKind, { title: string; one: string; hint: string; placeholder: string }> = {
  packager: {
    title: "Rules",
    one: "rule",
    hint: "When new links match, put them in a package and folder of your choice. The first matching rule wins.",
    placeholder: "TV episodes",
  },
  filter: {
    title: "Filters",
    one: "filter",
    hint: "Hide matching links in the Link Grabber. Size is known after the online check.",
    placeholder: "Small images",
  },
  view: {
    title: "Views",
    one: "view",
    hint: "Quick buttons above the Link Grabber that show only the matching links.",
    placeholder: "Lectures",
  },
};

export const FIELDS = [
  { id: "name", name: "File name", placeholder: "*S??E??*" },
  { id: "ext", name: "File type", placeholder: "mkv" },
  { id: "host", name: "Site", placeholder: "*.example.com" },
  { id: "size", name: "Size", placeholder: "50 MB" },
  { id: "url", name: "Link", placeholder: "*/downloads/*" },
  { id: "page", name: "Found on page", placeholder: "*forum*" },
  { id: "source", name: "Added from", placeholder: "clipboard" },
];

export const TEXT_OPS = [
  { id: "is", name: "is" },
  { id: "is_not", name: "is not" },
  { id: "contains", name: "contains" },
  { id: "matches", name: "matches (* and ?)" },
  { id: "regex", name: "matches regex" },
];

export const SIZE_OPS = [
  { id: "gt", name: "more than" },
  { id: "lt", name: "less than" },
];

export function opsFor(field: string) {
  return field === "size" ? SIZE_OPS : TEXT_OPS;
}

export function fieldLabel(field: string): string {
  return FIELDS.find((f) => f.id === field)?.name ?? field;
}

export function opLabel(op: string): string {
  return [...TEXT_OPS, ...SIZE_OPS].find((o) => o.id === op)?.name ?? op;
}

/** The condition after its field changed: the size field brings its own operators. */
export function withField(c: Condition, field: string): Condition {
  if (field === "size") return { ...c, field, op: "gt" };
  if (c.field === "size") return { ...c, field, op: "matches" };
  return { ...c, field };
}

export function blankRule(kind: RuleKind): Rule {
  return {
    id: "",
    kind,
    name: "",
    enabled: true,
    sortOrder: 0,
    conditions: [{ field: "name", op: "matches", value: "" }],
    actions: { package: null, folder: null, priority: null, extract: null },
  };
}

export function priorityName(level: number): string {
  return PRIORITIES.find((p) => p.id === level)?.name ?? String(level);
}

export function describe(rule: Rule): string {
  const when = rule.conditions
    .map((c) => `${fieldLabel(c.field).toLowerCase()} ${opLabel(c.op).replace(/\s*\(.*\)$/, "")} ${c.value}`)
    .join(" and ");
  if (rule.kind !== "packager") return `When ${when}`;
  const a = rule.actions;
  const does = [
    a.package !== null ? `package "${a.package}"` : "",
    a.folder !== null ? `folder ${a.folder}` : "",
    a.priority !== null ? `${priorityName(a.priority).toLowerCase()} priority` : "",
    a.extract === null ? "" : a.extract ? "unpack" : "don't unpack",
  ].filter(Boolean);
  return does.length ? `When ${when} → ${does.join(", ")}` : `When ${when}`;
}
