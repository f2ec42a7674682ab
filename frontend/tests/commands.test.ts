// The front end's command table against the commands the core registers (read from the
// registrations in src/app/commands): a name the core lacks would answer "unknown command" to
// the person who pressed the control, and keys in another order would send arguments astray.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { COMMANDS, NOT_IN_CORE, type CommandMethod } from "../src/lib/api";

const dir = join(__dirname, "../../src/app/commands");

/** Every `add("name", Runs::X, {"key", ...}, body)` in the given C++ sources: name -> keys. */
function registered(sources: string[]): Map<string, string[]> {
  const out = new Map<string, string[]>();
  const re = /\badd\(\s*"([a-z_]+)"\s*,\s*Runs::\w+\s*,\s*\{([^}]*)\}/g;
  for (const text of sources)
    for (const m of text.matchAll(re))
      out.set(
        m[1],
        [...m[2].matchAll(/"([^"]*)"/g)].map((k) => k[1]),
      );
  return out;
}

const core = registered(
  readdirSync(dir)
    .filter((f) => f.endsWith(".cpp"))
    .map((f) => readFileSync(join(dir, f), "utf8")),
);

describe("command table", () => {
  it("reads registrations across lines and with no keys", () => {
    const found = registered([
      't.add("a_b", Runs::Main, {}, [](E e) {});\n  table.add(\n    "c_d", Runs::Network,\n    {"id", "patch"},\n [](){});',
      'x.addition("nope", 1); // add("e_f") has no Runs',
    ]);
    expect([...found]).toEqual([
      ["a_b", []],
      ["c_d", ["id", "patch"]],
    ]);
  });

  it("finds the core's registrations at all", () => {
    expect(core.size).toBeGreaterThan(40);
  });

  it("calls only registered commands, with the core's keys in the core's order", () => {
    const wrong: string[] = [];
    for (const [method, [cmd, ...keys]] of Object.entries(COMMANDS) as [CommandMethod, [string, ...string[]]][]) {
      if (NOT_IN_CORE.has(method)) continue;
      const coreKeys = core.get(cmd);
      if (!coreKeys) wrong.push(`${method}: ${cmd} is not registered`);
      else if (coreKeys.join() !== keys.join()) wrong.push(`${method}: ${cmd} takes (${coreKeys}), we send (${keys})`);
    }
    expect(wrong).toEqual([]);
  });

  it("lists as missing only commands the core really lacks", () => {
    const stale = [...NOT_IN_CORE].filter((m) => core.has(COMMANDS[m][0]));
    expect(stale).toEqual([]);
  });
});
