// Adds or edits one site account. Saved passwords and cookies are never shown back: an empty
// box is sent as null and the core keeps the saved secret.
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { AccountInput, SiteAccount } from "../../lib/types";
import { Button } from "../../ui/Button";
import { Dialog } from "../../ui/Dialog";
import { InlineAlert } from "../../ui/Feedback";
import { Select, TextField } from "../../ui/Field";
import { KINDS } from "./accountsModel";

export function AccountDialog({
  editing,
  onClose,
  onSaved,
}: {
  editing: SiteAccount | "new" | null;
  onClose: () => void;
  /** The list after the save and what was typed, to find the saved account in it. */
  onSaved: (list: SiteAccount[], typed: { host: string; kind: SiteAccount["authKind"]; username: string }) => void;
}) {
  const account = editing && editing !== "new" ? editing : null;
  const [host, setHost] = useState("");
  const [kind, setKind] = useState<SiteAccount["authKind"]>("basic");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [cookies, setCookies] = useState("");
  const [checkUrl, setCheckUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!editing) return;
    setHost(account?.host ?? "");
    setKind(account?.authKind ?? "basic");
    setUsername(account?.username ?? "");
    setPassword("");
    setCookies("");
    setCheckUrl(account?.checkUrl ?? "");
    setError(null);
  }, [editing]); // eslint-disable-line react-hooks/exhaustive-deps

  const keeps = !!account && account.authKind === kind && account.hasSecret;

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const input: AccountInput = {
      host,
      authKind: kind,
      username: kind === "basic" ? username : "",
      password: kind === "basic" && password !== "" ? password : null,
      cookies: kind === "cookies" && cookies.trim() !== "" ? cookies : null,
      checkUrl: checkUrl.trim() || null,
      enabled: account ? account.enabled : true,
    };
    if (account) input.id = account.id;
    try {
      onSaved(await api().accountSave(input), { host, kind, username });
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };
  const enter = () => void submit();

  return (
    <Dialog
      isOpen={!!editing}
      onClose={onClose}
      title={account ? `Edit ${account.host}` : "Add an account"}
      description="OVIK uses it for every download from this site. It doesn't fill in a site's login page: for sites with a login form, log in in your browser and bring the cookies."
      footer={
        <>
          <Button variant="ghost" onPress={onClose}>
            Cancel
          </Button>
          <Button variant="primary" isPending={busy} onPress={enter}>
            Save
          </Button>
        </>
      }
    >
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      <TextField
        label="Site"
        mono
        value={host}
        onChange={setHost}
        placeholder="files.example.com"
        autoFocus={!account}
        description="Covers the site and its subdomains."
        onEnter={enter}
      />
      <Select
        label="How it logs in"
        items={KINDS}
        selectedKey={kind}
        onChange={(k) => setKind(k as SiteAccount["authKind"])}
      />
      {kind === "basic" ? (
        <>
          <TextField label="User name" value={username} onChange={setUsername} onEnter={enter} />
          <TextField
            label="Password"
            type="password"
            value={password}
            onChange={setPassword}
            placeholder={keeps ? "Leave empty to keep the saved one" : undefined}
            onEnter={enter}
          />
        </>
      ) : (
        <TextField
          label="Cookies"
          mono
          multiline
          value={cookies}
          onChange={setCookies}
          placeholder={keeps ? "Leave empty to keep the saved cookies" : "session=…; token=…"}
          description={`Paste a Cookie header, a cookies.txt export or a JSON cookie list. Easier: in the browser, open the site logged in and press "Send this site's login" in the OVIK extension.`}
        />
      )}
      <TextField
        label="Test link (optional)"
        mono
        value={checkUrl}
        onChange={setCheckUrl}
        placeholder="https://"
        description="A file or page that needs the login. OVIK opens it with and without the login to tell whether the login works."
        onEnter={enter}
      />
    </Dialog>
  );
}
