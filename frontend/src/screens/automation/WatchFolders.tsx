// The folder-watch section of the Automation tab: the watched folders, added with the shell's
// folder picker and removed at once. Every answer is the whole list.
import { useEffect, useState } from "react";
import { FolderPlus, Trash2 } from "lucide-react";
import { api, errorMessage } from "../../lib/api";
import type { WatchFolder } from "../../lib/types";
import { Button, IconButton } from "../../ui/Button";
import { InlineAlert } from "../../ui/Feedback";

export function WatchFolders() {
  const [list, setList] = useState<WatchFolder[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    api()
      .watchList()
      .then(setList)
      .catch((e) => setError(errorMessage(e)));
  }, []);

  const change = async (step: () => Promise<WatchFolder[]>) => {
    try {
      setList(await step());
      setError(null);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const add = async () => {
    const path = await api().pickFolder(null);
    if (path) await change(() => api().watchAdd(path));
  };

  return (
    <section aria-labelledby="watch-folders" className="flex flex-col gap-4">
      <div>
        <h3 id="watch-folders" className="text-md font-semibold m-0">
          Folder watch
        </h3>
        <p className="text-sm text-muted m-0 mt-1">
          Drop a text file of links (.txt, .url, .links, .html) into a watched folder and its links go to the Link
          Grabber, as one package named after the file. Handled files move to an "added" folder next to them.
        </p>
      </div>
      {error && <InlineAlert tone="danger">{error}</InlineAlert>}
      {list && list.length === 0 && <p className="text-sm text-muted m-0">No folders watched.</p>}
      {list && list.length > 0 && (
        <ul className="flex flex-col m-0 p-0 list-none border border-line rounded-md divide-y divide-line">
          {list.map((w) => (
            <li key={w.id} className="flex items-center gap-4 px-4 py-2">
              <span title={w.path} className="flex-1 min-w-0 truncate font-code text-sm selectable">
                {w.path}
              </span>
              <IconButton
                label={`Stop watching ${w.path}`}
                size="sm"
                needs="watchRemove"
                onPress={() => void change(() => api().watchRemove(w.id))}
              >
                <Trash2 aria-hidden className="size-icon-md" />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
      <div>
        <Button
          size="sm"
          icon={<FolderPlus aria-hidden className="size-icon-md" />}
          needs="watchAdd"
          onPress={() => void add()}
        >
          Watch a folder…
        </Button>
      </div>
    </section>
  );
}
