// The automation screens: the rule words, and the sections' answers to the core, on the
// simulated core with single calls made to fail.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { api, initApi } from "../src/lib/api";
import type { Condition, Rule } from "../src/lib/types";
import { RulesSection } from "../src/screens/automation/RulesSection";
import { blankRule, describe as describeRule, withField } from "../src/screens/automation/ruleText";
import { ScanDialog } from "../src/screens/automation/ScanDialog";
import { WatchFolders } from "../src/screens/automation/WatchFolders";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let el: HTMLElement;

beforeAll(async () => {
  await initApi();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  el?.remove();
  vi.restoreAllMocks();
});

async function render(node: React.ReactNode) {
  el = document.createElement("div");
  document.body.append(el);
  root = createRoot(el);
  await act(async () => root!.render(node));
  await settle();
}
// Lets pending promises and the state they set run.
async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}
const button = (name: string) => {
  const b = [...el.querySelectorAll("button")].find(
    (x) => x.getAttribute("aria-label") === name || x.textContent?.trim() === name,
  );
  if (!b) throw new Error(`no button ${name}`);
  return b;
};
const ruleNames = () => [...el.querySelectorAll("li")].map((li) => li.querySelector("div > div")?.textContent);

describe("rule words", () => {
  it.each<[string, Condition, string, Condition]>([
    [
      "a text field to size brings the size operators",
      { field: "name", op: "matches", value: "x" },
      "size",
      { field: "size", op: "gt", value: "x" },
    ],
    [
      "size back to a text field gives matches, not is",
      { field: "size", op: "lt", value: "" },
      "name",
      { field: "name", op: "matches", value: "" },
    ],
    [
      "between text fields the operator stays",
      { field: "host", op: "is_not", value: "a" },
      "url",
      { field: "url", op: "is_not", value: "a" },
    ],
  ])("%s", (_, c, field, next) => expect(withField(c, field)).toEqual(next));

  it("describes conditions and actions in one line", () => {
    const rule: Rule = {
      ...blankRule("packager"),
      conditions: [
        { field: "name", op: "matches", value: "*S??E??*" },
        { field: "size", op: "gt", value: "1 GB" },
      ],
      actions: { package: "{base}", folder: "TV", priority: 0, extract: false },
    };
    expect(describeRule(rule)).toBe(
      'When file name matches *S??E??* and size more than 1 GB → package "{base}", folder TV, normal priority, don\'t unpack',
    );
    expect(describeRule({ ...rule, actions: { package: null, folder: null, priority: null, extract: true } })).toBe(
      "When file name matches *S??E??* and size more than 1 GB → unpack",
    );
    expect(describeRule({ ...rule, kind: "filter" })).toBe("When file name matches *S??E??* and size more than 1 GB");
  });
});

describe("rules section", () => {
  it("a failed reorder shows the stored order again, and the next success clears the alert", async () => {
    const blank = blankRule("packager");
    const second: Rule = {
      ...blank,
      name: "Second",
      conditions: [{ field: "ext", op: "is", value: "iso" }],
      actions: { ...blank.actions, priority: 1 },
    };
    await api().ruleSave(second);
    await render(<RulesSection kind="packager" />);
    expect(ruleNames()).toEqual(["TV episodes", "Second"]);

    const reorder = vi.spyOn(api(), "rulesReorder").mockRejectedValueOnce({ code: "db", message: "The disk is full." });
    await act(async () => button("Move down").click());
    await settle();
    expect(reorder).toHaveBeenCalledTimes(1);
    expect(ruleNames()).toEqual(["TV episodes", "Second"]);
    expect(el.querySelector("[role=alert]")?.textContent).toContain("The disk is full.");

    await act(async () => button("Move down").click());
    await settle();
    expect(ruleNames()).toEqual(["Second", "TV episodes"]);
    expect(el.querySelector("[role=alert]")).toBeNull();
  });

  it("a filter's bin asks first: Cancel keeps the filter, Delete in the question removes it", async () => {
    const remove = vi.spyOn(api(), "ruleDelete");
    await render(<RulesSection kind="filter" />);
    const question = () => document.querySelector("[role=alertdialog]");
    await act(async () => button("Delete Small images").click());
    await settle();
    expect(question()?.textContent).toContain('Delete the filter "Small images"?');
    expect(remove).not.toHaveBeenCalled();
    const inQuestion = (name: string) =>
      [...question()!.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)!;
    await act(async () => inQuestion("Cancel").click());
    await settle();
    expect(question()).toBeNull();
    expect(ruleNames()).toEqual(["Small images"]);

    await act(async () => button("Delete Small images").click());
    await settle();
    await act(async () => inQuestion("Delete").click());
    await settle();
    expect(remove).toHaveBeenCalledWith("r-filter");
    expect(ruleNames()).toEqual([]);
  });

  it("a list that fails to load shows the failure and no empty-state text", async () => {
    vi.spyOn(api(), "rulesList").mockRejectedValueOnce({ code: "db", message: "Locked." });
    await render(<RulesSection kind="view" />);
    expect(el.querySelector("[role=alert]")?.textContent).toContain("Locked.");
    expect(el.textContent).not.toContain("None yet.");
  });
});

describe("watched folders", () => {
  it("a cancelled picker changes nothing; a refused folder shows the core's words", async () => {
    await render(<WatchFolders />);
    const add = vi.spyOn(api(), "watchAdd");
    vi.spyOn(api(), "pickFolder").mockResolvedValueOnce(null);
    await act(async () => button("Watch a folder…").click());
    await settle();
    expect(add).not.toHaveBeenCalled();
    expect(el.querySelector("[role=alert]")).toBeNull();

    vi.spyOn(api(), "pickFolder").mockResolvedValueOnce("C:\\Users\\you\\Desktop\\OVIK inbox");
    await act(async () => button("Watch a folder…").click());
    await settle();
    expect(el.querySelector("[role=alert]")?.textContent).toContain("That folder is already watched.");
  });
});

describe("scan dialog", () => {
  const field = () => document.querySelector<HTMLInputElement>("input[placeholder='https://']")!;
  const type = async (text: string) => {
    const input = field();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    await act(async () => input.dispatchEvent(new Event("input", { bubbles: true })));
  };
  const enter = async () =>
    act(async () => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));

  it("Enter in an empty field does nothing; a refusal keeps the address; success reports the title", async () => {
    const onAdded = vi.fn();
    const scan = vi.spyOn(api(), "scanPage");
    await render(<ScanDialog isOpen onClose={() => {}} onAdded={onAdded} />);
    await type("   ");
    await enter();
    expect(scan).not.toHaveBeenCalled();

    scan.mockRejectedValueOnce({ code: "other", message: "That link is a file, not a page. Add it as a normal link." });
    await type(" https://site.example/file.zip ");
    await enter();
    await settle();
    expect(scan).toHaveBeenCalledWith("https://site.example/file.zip");
    expect(document.querySelector("[role=alert]")?.textContent).toContain("That link is a file, not a page.");
    expect(field().value).toBe(" https://site.example/file.zip ");
    expect(onAdded).not.toHaveBeenCalled();

    const added = { added: 2, packages: 1, alreadyWaiting: 0, alreadyDownloaded: 0 };
    scan.mockResolvedValueOnce({
      scan: { page: "https://site.example/", title: null, links: [], pagesSkipped: 0 },
      added,
    });
    await enter();
    await settle();
    expect(onAdded).toHaveBeenCalledWith(added, "https://site.example/");
  });
});
