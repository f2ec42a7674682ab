// The settings dialog's pure rules: list splitting, the patch a save sends, the proxy form's
// changed-or-not and password wish, and how a typed site finds its saved account.
import { describe, expect, it } from "vitest";
import { CONNECTIONS_MESSAGE, patchOf, splitList, twoDigits, workingOf } from "../src/screens/settings/model";
import { passwordToSend, proxyChanged } from "../src/screens/settings/ProxySection";
import { cleanHost, detail, findSaved } from "../src/screens/settings/accountsModel";
import { checkedProxyUrl, checkedSettingsPatch } from "../src/fake/checked";
import type { Settings, SiteAccount } from "../src/lib/types";

const loaded: Settings = {
  connectionsPerDownload: 8,
  showProgressDialog: true,
  showCompleteDialog: true,
  theme: "system",
  userAgent: "",
  clipboardWatch: false,
  autoExtract: true,
  grabberAutoConfirm: false,
  grabberAutoStart: true,
  notifyOnFinish: true,
  deleteArchiveAfterExtract: false,
  extractIntoSubfolder: true,
  closeToTray: true,
  autoUpdateCheck: true,
  fileTypes: ["exe", "zip"],
  siteExceptions: [],
  serverLimits: [{ host: "a.example", maxConnections: 2 }],
};

describe("splitList", () => {
  it.each([
    ["zip, exe;mp4\n   iso", ["zip", "exe", "mp4", "iso"]],
    [" , ;  ,", []],
    [".ZIP", [".ZIP"]],
  ])("%j", (text, list) => expect(splitList(text)).toEqual(list));
});

describe("the patch of a save", () => {
  it("sends only what this opening changed, so values changed elsewhere are not written back", () => {
    const w = workingOf(loaded);
    expect(patchOf(loaded, w)).toEqual({});
    w.settings = { ...w.settings, theme: "dark" };
    w.fileTypesText = "exe zip"; // retyped the same
    w.rows = [...w.rows, { host: "  ", maxConnections: 4 }];
    expect(patchOf(loaded, w)).toEqual({ theme: "dark" });
  });

  it.each([
    ["0", CONNECTIONS_MESSAGE],
    ["33", CONNECTIONS_MESSAGE],
    ["", CONNECTIONS_MESSAGE],
    ["32", { connectionsPerDownload: 32 }],
  ])("connections text %j", (text, out) => {
    expect(patchOf(loaded, { ...workingOf(loaded), connectionsText: text })).toEqual(out);
  });

  it("keeps server rows as typed, an emptied number as 0, and drops blank hosts", () => {
    const w = {
      ...workingOf(loaded),
      rows: [
        { host: " b.example ", maxConnections: 0 },
        { host: "", maxConnections: 2 },
      ],
    };
    expect(patchOf(loaded, w)).toEqual({ serverLimits: [{ host: " b.example ", maxConnections: 0 }] });
  });

  it("typing keeps two digits at most", () => {
    expect(twoDigits("1a2")).toBe("12");
    expect(twoDigits("123")).toBe("12");
  });
});

describe("proxy form", () => {
  const saved = {
    mode: "manual" as const,
    url: "http://p:8080",
    username: "amy",
    bypass: ["localhost", "*.lan"],
    hasPassword: true,
  };
  const edits = { mode: saved.mode, url: saved.url, username: "amy", password: "", bypass: "localhost *.lan" };
  it("is unchanged once a typed password is deleted again", () => {
    expect(proxyChanged(saved, edits)).toBe(false);
    expect(proxyChanged(saved, { ...edits, password: "x" })).toBe(true);
    expect(proxyChanged(saved, { ...edits, mode: "none" })).toBe(true);
  });
  it.each([
    [{ username: " ", password: "typed" }, ""],
    [{ username: "amy", password: "" }, null],
    [{ username: "amy", password: "new" }, "new"],
  ])("password wish %j", (p, sent) => expect(passwordToSend({ ...edits, ...p })).toBe(sent));
});

describe("site accounts", () => {
  const acc = (p: Partial<SiteAccount>): SiteAccount => ({
    id: "a1",
    host: "files.example.com",
    username: "sam",
    authKind: "basic",
    status: "valid",
    validUntil: null,
    enabled: true,
    lastCheckedAt: null,
    lastError: null,
    checkUrl: null,
    hasSecret: true,
    createdAt: 0,
    ...p,
  });
  it("finds a new account under the cleaned host", () => {
    expect(cleanHost(" HTTPS://*.Files.Example.com:8443/path?x")).toBe("files.example.com");
    const list = [acc({ id: "c", authKind: "cookies", username: "" }), acc({ id: "b" })];
    expect(findSaved(list, null, { host: "https://Files.Example.com/x", kind: "basic", username: " sam " })?.id).toBe(
      "b",
    );
    expect(findSaved(list, null, { host: "files.example.com", kind: "basic", username: "other" })).toBeUndefined();
  });
  it("reads an expired cookie login as expired whatever its status", () => {
    const now = Date.UTC(2026, 2, 10);
    expect(detail(acc({ authKind: "cookies", validUntil: Date.UTC(2026, 2, 5, 12) }), now)).toMatch(
      /^Expired Mar 5, 2026$/,
    );
    expect(detail(acc({ authKind: "basic", validUntil: Date.UTC(2026, 2, 5) }), now)).toBe("");
  });
});

describe("simulated core's settings checks", () => {
  it.each([
    [{ theme: "Dark" as Settings["theme"] }, "Unknown theme."],
    [{ userAgent: "é".repeat(201) }, "The user agent must be one line, up to 400 characters."],
    [{ fileTypes: ["tar.gz"] }, '"tar.gz" isn\'t a valid file type.'],
    [{ siteExceptions: ["intranet"] }, '"intranet" isn\'t a valid site.'],
    [
      { serverLimits: [{ host: "Mirror.example.org", maxConnections: 0 }] },
      "Connections for mirror.example.org must be between 1 and 32.",
    ],
  ])("%j is refused", (patch, message) => expect(() => checkedSettingsPatch(patch)).toThrow(message));
  it("normalises lists like the core", () => {
    expect(
      checkedSettingsPatch({ fileTypes: [".ZIP", "zip", " ", "Mp4"], siteExceptions: ["HTTPS://Bank.Example/x"] }),
    ).toEqual({
      fileTypes: ["mp4", "zip"],
      siteExceptions: ["bank.example"],
    });
  });
});

describe("simulated core's proxy address check", () => {
  it.each([
    ["192.168.1.10:3128", "http://192.168.1.10:3128"],
    ["  socks5://127.0.0.1:1080\t", "socks5://127.0.0.1:1080"],
    ["SOCKS5H://proxy.lan:1080", "SOCKS5H://proxy.lan:1080"],
    ["https://proxy.example", "https://proxy.example"],
  ])("%j is stored as %j", (typed, stored) => expect(checkedProxyUrl(typed)).toBe(stored));
  it.each([
    [" \u00a0 ", "Type the proxy's address, like socks5://127.0.0.1:1080."],
    ["socks5://192.168.1.10", "Add the proxy's port, like :8080."],
    ["http://:8080", '"http://:8080" isn\'t a proxy address.'],
    ["proxy lan:3128", '"http://proxy lan:3128" isn\'t a proxy address.'],
    ["ftp://192.168.1.10:21", "The proxy must be http://, https://, socks5:// or socks5h://."],
    ["http://user@proxy.lan:3128", "Put the user name and password in their own boxes, not in the address."],
  ])("%j is refused with the core's sentence", (typed, message) =>
    expect(() => checkedProxyUrl(typed)).toThrow(message),
  );
});
