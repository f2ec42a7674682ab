// The proxy section of the Connections tab: loads and saves on its own, and tests only what is
// saved (the test button waits until the form shows the saved settings again). Its buttons and
// the note that the dialog's "Save" leaves the proxy alone stand in the dialog's footer, where
// they stay in view however the tab scrolls and cover none of its fields.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { api, errorMessage } from "../../lib/api";
import type { ProxyView } from "../../lib/types";
import { Button } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Select, TextField } from "../../ui/Field";
import { useFooterSlot } from "./footerSlot";
import { splitList } from "./model";

const MODES: { id: ProxyView["mode"]; name: string }[] = [
  { id: "system", name: "Use the system's proxy settings" },
  { id: "none", name: "No proxy" },
  { id: "manual", name: "This proxy" },
];

interface Edits {
  mode: ProxyView["mode"];
  url: string;
  username: string;
  password: string;
  bypass: string;
}

const editsOf = (v: ProxyView): Edits => ({
  mode: v.mode,
  url: v.url,
  username: v.username,
  password: "",
  bypass: v.bypass.join(" "),
});

export function proxyChanged(saved: ProxyView, e: Edits): boolean {
  const s = editsOf(saved);
  return (
    e.mode !== s.mode || e.url !== s.url || e.username !== s.username || e.bypass !== s.bypass || e.password !== ""
  );
}

/** The password a save sends: "" removes it (no user name), null keeps the stored one. */
export function passwordToSend(e: Edits): string | null {
  if (e.username.trim() === "") return "";
  return e.password !== "" ? e.password : null;
}

export function ProxySection() {
  const [saved, setSaved] = useState<ProxyView | null>(null);
  const [edits, setEdits] = useState<Edits | null>(null);
  const [action, setAction] = useState<"save" | "test" | null>(null);
  const [message, setMessage] = useState<{ tone: "success" | "danger"; text: string } | null>(null);
  const slot = useFooterSlot();
  const said = useRef<HTMLDivElement>(null);
  // The answer to a press in the footer is shown by the fields it is about.
  useEffect(() => {
    if (message) said.current?.scrollIntoView?.({ block: "nearest" });
  }, [message]);

  const fill = (v: ProxyView) => {
    setSaved(v);
    setEdits(editsOf(v));
  };
  useEffect(() => {
    api()
      .proxyGet()
      .then(fill)
      .catch((e) => setMessage({ tone: "danger", text: errorMessage(e) }));
  }, []);

  const alert = message && (
    <div ref={said}>
      <InlineAlert tone={message.tone}>{message.text}</InlineAlert>
    </div>
  );
  if (!saved || !edits) return alert;
  const changed = proxyChanged(saved, edits);
  const set = (p: Partial<Edits>) => setEdits({ ...edits, ...p });

  const save = async () => {
    setAction("save");
    setMessage(null);
    try {
      fill(
        await api().proxySave({
          mode: edits.mode,
          url: edits.url,
          username: edits.username,
          bypass: splitList(edits.bypass),
          password: passwordToSend(edits),
        }),
      );
      setMessage({
        tone: "success",
        text: "Proxy saved. New downloads and checks use it; running downloads switch when they resume.",
      });
    } catch (e) {
      setMessage({ tone: "danger", text: errorMessage(e) });
    } finally {
      setAction(null);
    }
  };
  const test = async () => {
    setAction("test");
    setMessage(null);
    try {
      setMessage({ tone: "success", text: await api().proxyTest("") });
    } catch (e) {
      setMessage({ tone: "danger", text: errorMessage(e) });
    } finally {
      setAction(null);
    }
  };

  const actions = (
    <div role="group" aria-label="Proxy" className="flex flex-1 min-w-0 items-center gap-3">
      <Button
        size="sm"
        variant="primary"
        needs="proxySave"
        isDisabled={!changed || !!action}
        isPending={action === "save"}
        onPress={() => void save()}
      >
        Save proxy
      </Button>
      <Button
        size="sm"
        needs="proxyTest"
        isDisabled={changed || !!action}
        isPending={action === "test"}
        onPress={() => void test()}
      >
        Test
      </Button>
      {changed && (
        // The dialog's own "Save" leaves the proxy alone, and a test tries only what is saved.
        <p className="flex-1 min-w-0 text-sm text-muted m-0">
          These proxy changes aren't saved yet. "Save proxy" saves them (the dialog's "Save" doesn't); then "Test" tries
          them.
        </p>
      )}
    </div>
  );

  return (
    <section className="flex flex-col gap-4" aria-labelledby="proxy-heading">
      <h3 id="proxy-heading" className="text-sm font-medium m-0">
        Proxy
      </h3>
      <Select
        label="Connect"
        items={MODES}
        selectedKey={edits.mode}
        onChange={(id) => set({ mode: id as Edits["mode"] })}
        className="max-w-[320px]"
      />
      {edits.mode === "manual" && (
        <>
          <TextField
            label="Address"
            mono
            value={edits.url}
            onChange={(url) => set({ url })}
            placeholder="socks5://127.0.0.1:1080"
            description="http://, https:// or socks5:// with the port. socks5h:// also looks up names through the proxy."
          />
          <div className="grid grid-cols-2 gap-4 max-[520px]:grid-cols-1">
            <TextField label="User name (optional)" value={edits.username} onChange={(username) => set({ username })} />
            <TextField
              label="Password"
              type="password"
              value={edits.password}
              onChange={(password) => set({ password })}
              placeholder={saved.hasPassword ? "Saved, type to change" : undefined}
              isDisabled={edits.username.trim() === ""}
            />
          </div>
          <TextField
            label="Skip the proxy for"
            mono
            value={edits.bypass}
            onChange={(bypass) => set({ bypass })}
            placeholder="localhost *.lan 192.168.0.0/16"
            description="Separated by spaces."
          />
        </>
      )}
      {alert}
      {slot ? createPortal(actions, slot) : actions}
      <p className="text-sm text-muted m-0">
        Downloads, link checks, page scans and site accounts all use it. Remote control connects directly.
      </p>
    </section>
  );
}
