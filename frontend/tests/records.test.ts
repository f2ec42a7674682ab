// The records the core sends against the front end's types: each C++ writer of a record (a
// `write_x(J& j, const T& v)` or `to_json` that sets `j["key"]`, hands each field to a
// `visit_x_fields` list, or a `Record<T>` list of `field("key", ...)`) must set exactly the
// fields of the interface of the same name in src/lib/types.ts. A key renamed on one side would
// otherwise reach the page as a missing field. Events are held to the same: every payload the
// page listens for has a writer, and no event payload is put together where it is sent.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const src = join(__dirname, "../../src");
const typesFile = join(__dirname, "../src/lib/types.ts");
const apiFile = join(__dirname, "../src/lib/api.ts");

// The C++ records whose interface has another name.
const INTERFACE_OF: Record<string, string> = { SiteAccountRow: "SiteAccount", SegmentProgressView: "SegmentProgress" };

function cppFiles(dir: string): [string, string][] {
  return readdirSync(dir).flatMap((name): [string, string][] => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cppFiles(path);
    return /\.(cpp|hpp)$/.test(name) ? [[path, readFileSync(path, "utf8")]] : [];
  });
}
const cppSources = (dir: string) => cppFiles(dir).map(([, text]) => text);

/** The keys each record writer sets, by the record's C++ type (writers without keys, which hand
 *  the record on to another writer, are left out). */
export function writers(sources: string[]): Map<string, string[]> {
  const all = sources.join("\n");
  const visitors = new Map<string, string[]>();
  for (const m of all.matchAll(/^void (visit_\w+_fields)\([^)]*\) \{\n([\s\S]*?)^\}/gm))
    visitors.set(
      m[1],
      [...m[2].matchAll(/\bf\("(\w+)"/g)].map((k) => k[1]),
    );
  const out = new Map<string, string[]>();
  const re = /^void (?:write_\w+|to_json)\([\w:]+& j, const (\w+)& \w+\) \{\n([\s\S]*?)^\}/gm;
  for (const m of all.matchAll(re)) {
    const keys = [...m[2].matchAll(/\bj\["(\w+)"\]/g)].map((k) => k[1]);
    for (const v of m[2].matchAll(/\b(visit_\w+_fields)\(/g)) keys.push(...(visitors.get(v[1]) ?? []));
    if (keys.length > 0) out.set(m[1], keys);
  }
  for (const m of all.matchAll(/^struct Record<(?:\w+::)*(\w+)> \{\n([\s\S]*?)^\};/gm)) {
    const keys = [...m[2].matchAll(/\bfield\("(\w+)"/g)].map((k) => k[1]);
    if (keys.length > 0) out.set(m[1], keys);
  }
  return out;
}

/** The field names of each `export interface`. */
export function interfaces(text: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const m of text.matchAll(/^export interface (\w+) \{\n([\s\S]*?)^\}/gm))
    out.set(
      m[1],
      [...m[2].matchAll(/^ {2}(\w+)\??:/gm)].map((k) => k[1]),
    );
  return out;
}

/** The interfaces each field of an interface holds (`links: GrabbedLink[]` -> GrabbedLink). */
export function nested(text: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const m of text.matchAll(/^export interface (\w+) \{\n([\s\S]*?)^\}/gm))
    out.set(
      m[1],
      [...m[2].matchAll(/^ {2}\w+\??: (.*);$/gm)].flatMap((f) => [...f[1].matchAll(/\b[A-Z]\w*/g)].map((t) => t[0])),
    );
  return out;
}

/** The interfaces the page's event listeners are handed (`onX(cb: Cb<T.Y>)`). */
export function listened(api: string): string[] {
  return [...api.matchAll(/^ {2}on\w+\(cb: (?:Cb<T\.(\w+)>|\(\w+\??: T\.(\w+)\) => void)\)/gm)].map(
    (m) => m[1] ?? m[2],
  );
}

/** Each `emit("name", payload)` whose payload is put together on the spot (a brace list, a
 *  json object or a json variable filled in beforehand) instead of coming from a record's writer. */
export function builtOnTheSpot(file: string, text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/\bemit\("([\w:]+)",\s*([^;]*?)\);/g)) {
    const payload = m[2].trim();
    if (
      /^(\{|[\w:]*json\s*\{|[\w:]*json::(object|array)\(|[\w:]*json\(\s*\{|(std::move\()?\w+\)?$)/.test(payload) &&
      payload !== "nullptr"
    )
      out.push(`${file}: ${m[1]} sends ${payload}`);
  }
  return out;
}

const core = writers(cppSources(src));
const typesText = readFileSync(typesFile, "utf8");
const types = interfaces(typesText);

describe("reply records", () => {
  it("reads writers, visitors and interfaces", () => {
    const found = writers([
      'template <typename J>\nvoid write_a(J& j, const A& a) {\n  j["x"] = a.x;\n  if (a.y) j["y"] = 1;\n}',
      "void to_json(nlohmann::json& j, const A& a) {\n  write_a(j, a);\n}",
      'void visit_b_fields(const B& b, F&& f) {\n  f("p", b.p);\n  f("q", b.q);\n}',
      "void write_b(J& j, const B& b) {\n  visit_b_fields(b, [&](const char* k, const auto& v) { j[k] = v; });\n}",
    ]);
    expect([...found]).toEqual([
      ["A", ["x", "y"]],
      ["B", ["p", "q"]],
    ]);
    expect([...interfaces("export interface A {\n  x: number;\n  y?: string | null;\n}\n")]).toEqual([
      ["A", ["x", "y"]],
    ]);
    const record =
      'template <>\nstruct Record<remote::C> {\n  static constexpr auto fields =\n      std::make_tuple(field("m", &C::m), field("n", &C::n));\n};';
    expect([...writers([record])]).toEqual([["C", ["m", "n"]]]);
    expect([...nested("export interface A {\n  b: B[];\n  c: C | null;\n  n: number;\n}\n")]).toEqual([
      ["A", ["B", "C"]],
    ]);
    expect(
      listened(
        "  onA(cb: Cb<T.A>): Unlisten;\n  onB(cb: (added?: T.B) => void): Unlisten;\n  onC(cb: () => void): Unlisten;\n",
      ),
    ).toEqual(["A", "B"]);
  });

  it("tells a payload put together where it is sent from one a writer made", () => {
    const sent = [
      ['emit("a:one", nullptr);', []],
      ['emit("a:two", nlohmann::json(Two{id, 1}));', []],
      ['emit("a:three",\n     progress_event_json(build(ctx, 0.0)));', []],
      ['emit("a:four", std::move(*payload));', []],
      ['emit("a:five", j);', ["f: a:five sends j"]],
      ['emit("a:six", std::move(j));', ["f: a:six sends std::move(j)"]],
      ['emit("a:seven", {{"id", id}});', ['f: a:seven sends {{"id", id}}']],
      ['emit("a:eight", nlohmann::json{{"id", id}});', ['f: a:eight sends nlohmann::json{{"id", id}}']],
      ['emit("a:nine", json::object({{"id", id}}));', ['f: a:nine sends json::object({{"id", id}})']],
      ['emit("a:ten", nlohmann::json({{"id", id}}));', ['f: a:ten sends nlohmann::json({{"id", id}})']],
    ] as const;
    for (const [code, found] of sent) expect(builtOnTheSpot("f", code)).toEqual(found);
  });

  it("finds the core's writers and their interfaces at all", () => {
    const matched = [...core.keys()].filter((t) => types.has(INTERFACE_OF[t] ?? t));
    expect(matched.length).toBeGreaterThan(10);
    expect(matched).toEqual(expect.arrayContaining(["Download", "GrabbedLink", "Package", "SiteAccountRow"]));
  });

  it("sends every record with exactly the fields of its interface", () => {
    const wrong: string[] = [];
    for (const [type, keys] of core) {
      const fields = types.get(INTERFACE_OF[type] ?? type);
      if (!fields) continue;
      const missing = fields.filter((f) => !keys.includes(f));
      const extra = keys.filter((k) => !fields.includes(k));
      if (missing.length || extra.length)
        wrong.push(`${type}: the page expects (${missing}) it never gets, gets (${extra}) it does not know`);
    }
    expect(wrong).toEqual([]);
  });

  it("has a writer for every event payload the page listens for and for each record it holds", () => {
    const written = new Set([...core.keys()].map((t) => INTERFACE_OF[t] ?? t));
    const holds = nested(typesText);
    const wanted = new Set<string>();
    const visit = (name: string) => {
      if (wanted.has(name) || !types.has(name)) return;
      wanted.add(name);
      for (const inner of holds.get(name) ?? []) visit(inner);
    };
    const heard = listened(readFileSync(apiFile, "utf8"));
    expect(heard).toEqual(expect.arrayContaining(["ProgressEvent", "StateEvent", "GrabberChanged", "Toast"]));
    for (const name of heard) visit(name);
    expect([...wanted].filter((name) => !written.has(name))).toEqual([]);
  });

  it("sends no event payload put together where it is sent", () => {
    const found = cppFiles(src).flatMap(([path, text]) => builtOnTheSpot(path.slice(src.length + 1), text));
    expect(found).toEqual([]);
  });
});
