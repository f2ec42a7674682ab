// The proxy section of the Connections tab: loads and saves on its own, and tests only what is
// saved (the test button waits until the form shows the saved settings again).
import { useEffect, useState } from "react";
import { api, errorMessage } from "../../lib/api";
import type { ProxyView } from "../../lib/types";
import { Button } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Select, TextField } from "../../ui/Field";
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

  const alert = message && <InlineAlert tone={message.tone}>{message.text}</InlineAlert>;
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
      {/* Held at the bottom of the dialog's view while the fields scroll: the proxy is saved here,
          and the dialog's own "Save" leaves it alone. */}
      <div className="sticky bottom-0 z-10 -mx-2 -mb-2 flex flex-col gap-3 bg-raised px-2 pt-2 pb-2">
        {alert}
        {changed && (
          // The dialog's own "Save" leaves the proxy alone, and a test tries only what is saved.
          <p className="text-sm text-muted m-0">
            These proxy changes aren't saved yet. "Save proxy" saves them (the dialog's "Save" doesn't); then "Test"
            tries them.
          </p>
        )}
        <div className="flex gap-3">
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
        </div>
      </div>
      <p className="text-sm text-muted m-0">
        Downloads, link checks, page scans and site accounts all use it. Remote control connects directly.
      </p>
    </section>
  );
}
