// The updates section of the General tab. Its checkbox is part of the dialog's working copy;
// its buttons act at once. A build without an update address runs no daily check: the box shows
// it unticked and says so, whatever the setting holds. Installing runs only inside the desktop application: on success the
// core restarts it, so the page goes away with the button still busy.
import { Download, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { api, errorMessage, isDesktop } from "../../lib/api";
import type { UpdateInfo } from "../../lib/types";
import { Button } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";
import { Checkbox } from "../../ui/Field";
import { Group } from "./Group";

/** What a check without a newer version says. */
export function upToDateText(info: UpdateInfo): string {
  return info.configured ? `You have the latest version (${info.current}).` : "Updates aren't set up in this build.";
}

export function UpdatesSection({
  autoCheck,
  onAutoCheck,
  desktop = isDesktop,
}: {
  autoCheck: boolean;
  onAutoCheck: (v: boolean) => void;
  /** Whether the page runs inside the desktop application (tests set it). */
  desktop?: boolean;
}) {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [action, setAction] = useState<"check" | "install" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [setUp, setSetUp] = useState(true);

  useEffect(() => {
    let on = true;
    api()
      .updateStatus()
      .then(
        (s) => on && setSetUp(s.configured),
        () => {},
      );
    return () => {
      on = false;
    };
  }, []);

  const check = async () => {
    setAction("check");
    setError(null);
    try {
      setInfo(await api().updateCheck());
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setAction(null);
    }
  };
  const install = async () => {
    setAction("install");
    setError(null);
    try {
      await api().updateInstall();
    } catch (e) {
      setError(errorMessage(e));
      setAction(null);
    }
  };

  return (
    <Group legend="Updates">
      <Checkbox isSelected={autoCheck && setUp} onChange={onAutoCheck} isDisabled={!setUp}>
        Check for updates every day
      </Checkbox>
      {!setUp && <p className="text-sm text-muted m-0 -mt-2">Updates aren't set up in this build.</p>}
      <div className="flex items-center gap-3">
        <Button
          size="sm"
          icon={<RefreshCw aria-hidden className="size-icon-md" />}
          isDisabled={!!action}
          isPending={action === "check"}
          onPress={() => void check()}
        >
          Check now
        </Button>
        {info && !info.version && (
          <span role="status" className="text-sm text-muted">
            {upToDateText(info)}
          </span>
        )}
      </div>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {info?.version && (
        <div role="status" className="flex flex-col gap-2 border border-line rounded-md p-3">
          <p className="text-sm font-medium m-0">
            Version {info.version} is ready (you have {info.current}).
          </p>
          {info.notes && <p className="text-sm text-muted m-0 whitespace-pre-line select-text">{info.notes}</p>}
          <div>
            <Button
              size="sm"
              variant="primary"
              needs="updateInstall"
              icon={<Download aria-hidden className="size-icon-md" />}
              isDisabled={!!action || !desktop}
              isPending={action === "install"}
              onPress={() => void install()}
            >
              Install and restart
            </Button>
          </div>
          <p className="text-sm text-muted m-0">Downloads pause for the restart and pick up where they were.</p>
        </div>
      )}
    </Group>
  );
}
