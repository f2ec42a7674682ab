// The simulated core's automation: the link rules (packager and others) with their test against
// a link, and the watched folders.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { clone, fail, ROOT, type FakeCore } from "./core";
import { lastSegment } from "./fakeGrabber";

export function fakeRules(core: FakeCore) {
  const { id, emit } = core;
  let rules: T.Rule[] = [
    {
      id: "r-pack",
      kind: "packager",
      name: "TV episodes",
      enabled: true,
      sortOrder: 0,
      conditions: [{ field: "name", op: "matches", value: "*S??E??*" }],
      actions: { package: "{base}", folder: `${ROOT}\\Video\\Series`, priority: 1, extract: null },
    },
    {
      id: "r-filter",
      kind: "filter",
      name: "Small images",
      enabled: true,
      sortOrder: 0,
      conditions: [
        { field: "ext", op: "is", value: "jpg" },
        { field: "size", op: "lt", value: "50 KB" },
      ],
      actions: { package: null, folder: null, priority: null, extract: null },
    },
    {
      id: "r-view",
      kind: "view",
      name: "First episodes",
      enabled: true,
      sortOrder: 0,
      conditions: [{ field: "name", op: "matches", value: "*part[12]*" }],
      actions: { package: null, folder: null, priority: null, extract: null },
    },
  ];

  let watches: T.WatchFolder[] = [{ id: "w-1", path: "C:\\Users\\you\\Desktop\\OVIK inbox", enabled: true }];

  const wildcard = (pattern: string) =>
    new RegExp(
      "^" +
        pattern.replace(/\[[^\]]*\]|[*?]|[^*?[]+/g, (t) =>
          t === "*" ? ".*" : t === "?" ? "." : t.startsWith("[") ? t : t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"),
        ) +
        "$",
      "i",
    );

  const api = {
    async rulesList(kind) {
      return clone(rules.filter((r) => !kind || r.kind === kind));
    },
    async ruleSave(rule) {
      if (!rule.name.trim()) fail("Give the rule a name (up to 80 characters).");
      if (rule.conditions.length === 0) fail("Add at least one condition.");
      const blank = rule.conditions.findIndex((c) => !c.value.trim());
      if (blank >= 0) fail(`Condition ${blank + 1}: type a value to compare with`);
      const saved = { ...clone(rule), id: rule.id || id("r-") };
      const i = rules.findIndex((r) => r.id === saved.id);
      rules = i >= 0 ? rules.map((r, j) => (j === i ? saved : r)) : [...rules, saved];
      emit("grabber");
      return clone(rules.filter((r) => r.kind === rule.kind));
    },
    async ruleDelete(rid) {
      rules = rules.filter((r) => r.id !== rid);
      emit("grabber");
    },
    async rulesReorder(ids) {
      rules.forEach((r) => {
        const i = ids.indexOf(r.id);
        if (i >= 0) r.sortOrder = i;
      });
      rules.sort((x, y) => x.sortOrder - y.sortOrder);
    },
    async ruleTest(rule, url) {
      const name = lastSegment(url);
      const conditions = rule.conditions.map((c) => {
        if (c.field === "name") return wildcard(c.value).test(name);
        if (c.field === "host") return url.includes(c.value.replace("*.", ""));
        return true;
      });
      const matches = conditions.every(Boolean);
      return {
        matches,
        conditions,
        needsSize: rule.conditions.some((c) => c.field === "size"),
        package: matches ? rule.actions.package : null,
        folder: matches ? rule.actions.folder : null,
      };
    },
    async watchList() {
      return clone(watches);
    },
    async watchAdd(path) {
      if (watches.some((w) => w.path === path)) fail("That folder is already watched.");
      watches = [...watches, { id: id("w-"), path, enabled: true }];
      return clone(watches);
    },
    async watchRemove(wid) {
      watches = watches.filter((w) => w.id !== wid);
      return clone(watches);
    },
  } satisfies Partial<Api>;

  return { api, rules: () => rules };
}
