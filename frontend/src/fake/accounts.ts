// The simulated core's site accounts: saved logins by site, switched on and off, and checked
// against the site after a short while.
import type { Api } from "../lib/api";
import type * as T from "../lib/types";
import { clone, fail, hour, wait, type FakeCore } from "./core";

export function fakeAccounts(core: FakeCore) {
  const { now, id, emit } = core;
  let accounts: T.SiteAccount[] = [
    {
      id: "a-1",
      host: "members.example.org",
      username: "sam.reviewer",
      authKind: "basic",
      status: "valid",
      validUntil: null,
      enabled: true,
      lastCheckedAt: now - hour,
      lastError: null,
      checkUrl: "https://members.example.org/private/",
      hasSecret: true,
      createdAt: now - 40 * 24 * hour,
    },
    {
      id: "a-2",
      host: "video.example.net",
      username: "",
      authKind: "cookies",
      status: "valid",
      validUntil: now + 12 * 24 * hour,
      enabled: true,
      lastCheckedAt: now - 20 * hour,
      lastError: null,
      checkUrl: null,
      hasSecret: true,
      createdAt: now - 5 * 24 * hour,
    },
    {
      id: "a-3",
      host: "old.example.com",
      username: "alex.tester",
      authKind: "basic",
      status: "invalid",
      validUntil: null,
      enabled: false,
      lastCheckedAt: now - 48 * hour,
      lastError: "The site refused this user name and password.",
      checkUrl: null,
      hasSecret: true,
      createdAt: now - 90 * 24 * hour,
    },
  ];

  const api = {
    async accountsList() {
      return clone(accounts);
    },
    async accountSave(input) {
      const site = input.host
        .trim()
        .toLowerCase()
        .replace(/^https?:\/\//, "")
        .split(/[/:?#]/)[0]
        .replace(/^\*\./, "");
      if (!site.includes(".")) fail("Type the site's address, like files.example.com.");
      const old = accounts.find((x) => x.id === input.id);
      if (input.authKind === "basic") {
        if (!input.username.trim()) fail("Type the user name (no colons).");
        if (!input.password && old?.authKind !== "basic") fail("Type the password.");
      } else if (!input.cookies && old?.authKind !== "cookies") {
        fail("Paste the cookies, or send them from the browser extension.");
      }
      const acc: T.SiteAccount = {
        id: old?.id ?? id("a-"),
        host: site,
        username: input.authKind === "basic" ? input.username.trim() : "",
        authKind: input.authKind as T.SiteAccount["authKind"],
        status: "unchecked",
        validUntil: input.authKind === "cookies" ? Date.now() + 30 * 24 * hour : null,
        enabled: input.enabled,
        lastCheckedAt: null,
        lastError: null,
        checkUrl: input.checkUrl ?? null,
        hasSecret: true,
        createdAt: old?.createdAt ?? Date.now(),
      };
      accounts = old ? accounts.map((x) => (x.id === old.id ? acc : x)) : [...accounts, acc];
      return clone(accounts);
    },
    async accountSetEnabled(aid, enabled) {
      accounts = accounts.map((x) => (x.id === aid ? { ...x, enabled } : x));
      return clone(accounts);
    },
    async accountDelete(aid) {
      accounts = accounts.filter((x) => x.id !== aid);
      return clone(accounts);
    },
    async accountCheck(aid) {
      const acc = accounts.find((x) => x.id === aid) ?? fail("Not found.", "not_found");
      acc.status = "checking";
      emit("account", clone(acc));
      await wait(700);
      acc.status = acc.username === "alex.tester" ? "invalid" : "valid";
      acc.lastCheckedAt = Date.now();
      emit("account", clone(acc));
      return clone(acc);
    },
  } satisfies Partial<Api>;

  return { api };
}
