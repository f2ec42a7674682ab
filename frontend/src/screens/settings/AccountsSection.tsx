// The site accounts of the Accounts tab: each row switches its account on or off, checks,
// edits or deletes it; a check the core runs by itself shows through "account:state".
import { useCallback, useEffect, useState } from "react";
import { Cookie, KeyRound, LoaderCircle, Pencil, Plus, RefreshCw, Trash } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import type { SiteAccount } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Checkbox } from "../../ui/Field";
import { toneText } from "../../ui/Status";
import { AccountDialog } from "./AccountDialog";
import { STATUS_TEXT, detail, findSaved } from "./accountsModel";

export function AccountsSection() {
  const [list, setList] = useState<SiteAccount[] | null>(null);
  const [editing, setEditing] = useState<SiteAccount | "new" | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(() => {
    api()
      .accountsList()
      .then(setList)
      .catch((e) => setError(errorMessage(e)));
  }, []);
  useEffect(() => {
    load();
    const offs = [
      api().onAccount((a) =>
        setList((l) => (l && l.some((x) => x.id === a.id) ? l.map((x) => (x.id === a.id ? a : x)) : l)),
      ),
      api().onAccountImported(load),
    ];
    return () => offs.forEach((off) => off());
  }, [load]);

  const apply = async (f: () => Promise<SiteAccount[]>) => {
    try {
      setList(await f());
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const check = async (id: string) => {
    setList((l) => l && l.map((x) => (x.id === id ? { ...x, status: "checking" } : x)));
    try {
      const a = await api().accountCheck(id);
      setList((l) => l && l.map((x) => (x.id === a.id ? a : x)));
    } catch (e) {
      setError(errorMessage(e));
      load();
    }
  };

  return (
    <section className="flex flex-col gap-4" aria-labelledby="accounts-heading">
      <h3 id="accounts-heading" className="text-sm font-medium m-0">
        Site accounts
      </h3>
      <p className="text-sm text-muted m-0">
        Logins for sites you pay for. OVIK sends each one only to its site (and the site's subdomains), and passwords
        only over https.
      </p>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {list?.length === 0 && (
        <p className="text-sm text-muted m-0">
          No accounts yet. Add one, or log in to the site in your browser and press "Send this site's login" in the OVIK
          extension.
        </p>
      )}
      {list && list.length > 0 && (
        <ul className="flex flex-col gap-3 list-none p-0 m-0" aria-label="Site accounts">
          {list.map((a) => {
            const status = STATUS_TEXT[a.status];
            const more = a.lastError ?? detail(a);
            const Icon = a.authKind === "cookies" ? Cookie : KeyRound;
            return (
              <li key={a.id} className="flex items-center gap-4 rounded-md border border-line px-5 py-3">
                <Checkbox
                  aria-label={`Use the ${a.host} account`}
                  isSelected={a.enabled}
                  needs="accountSetEnabled"
                  onChange={(v) => void apply(() => api().accountSetEnabled(a.id, v))}
                />
                <Icon aria-hidden className="size-icon-md text-muted shrink-0" />
                <div className="flex-1 min-w-0 flex flex-col">
                  <span className={`truncate ${a.enabled ? "" : "text-muted"}`}>
                    <span className="font-medium">{a.host}</span> ·{" "}
                    <span className="text-muted">{a.authKind === "cookies" ? "Browser login" : a.username}</span>
                  </span>
                  <span className="truncate text-sm" title={a.lastError ?? undefined}>
                    <span className={toneText[status.tone]}>{status.label}</span>
                    {more && <span className="text-muted"> · {more}</span>}
                  </span>
                </div>
                <IconButton
                  label={`Check the ${a.host} login`}
                  needs="accountCheck"
                  isDisabled={a.status === "checking"}
                  onPress={() => void check(a.id)}
                >
                  {a.status === "checking" ? (
                    <LoaderCircle aria-hidden className="size-icon-md spin" />
                  ) : (
                    <RefreshCw aria-hidden className="size-icon-md" />
                  )}
                </IconButton>
                <IconButton label={`Edit the ${a.host} account`} needs="accountSave" onPress={() => setEditing(a)}>
                  <Pencil aria-hidden className="size-icon-md" />
                </IconButton>
                <IconButton
                  label={`Delete the ${a.host} account`}
                  needs="accountDelete"
                  onPress={() => void apply(() => api().accountDelete(a.id))}
                >
                  <Trash aria-hidden className="size-icon-md" />
                </IconButton>
              </li>
            );
          })}
        </ul>
      )}
      <div>
        <Button
          size="sm"
          icon={<Plus aria-hidden className="size-icon-md" />}
          needs="accountSave"
          onPress={() => setEditing("new")}
        >
          Add account
        </Button>
      </div>
      <AccountDialog
        editing={editing}
        onClose={() => setEditing(null)}
        onSaved={(saved, typed) => {
          const found = findSaved(saved, editing === "new" ? null : editing, typed);
          setList(saved);
          setEditing(null);
          if (found) void check(found.id);
        }}
      />
    </section>
  );
}
