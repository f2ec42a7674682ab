// The records the core sends against the front end's types: each C++ writer of a record (a
// `write_x(J& j, const T& v)` or `to_json` that sets `j["key"]`, or hands each field to a
// `visit_x_fields` list) must set exactly the fields of the interface of the same name in
// src/lib/types.ts. A key renamed on one side would otherwise reach the page as a missing field.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const src = join(__dirname, "../../src");
const typesFile = join(__dirname, "../src/lib/types.ts");

// The C++ records whose interface has another name.
const INTERFACE_OF: Record<string, string> = { SiteAccountRow: "SiteAccount" };

function cppSources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return cppSources(path);
    return /\.(cpp|hpp)$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}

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

const core = writers(cppSources(src));
const types = interfaces(readFileSync(typesFile, "utf8"));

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
});
