import { Plus } from "lucide-react";
import { Button } from "../../ui/Button";
import type { TabProps } from "./tab";

export function FoldersTab({ categories, editCategory }: TabProps) {
  return (
    <>
      <p className="text-sm text-muted m-0">
        New downloads go to the folder of the category that matches their file type. Changes here save right away.
      </p>
      <ul className="flex flex-col gap-3 list-none p-0 m-0" aria-label="Categories">
        {categories.map((c) => (
          <li key={c.id} className="flex items-center gap-4 rounded-md border border-line px-5 py-4">
            <div className="flex-1 min-w-0 flex flex-col gap-1">
              <span className="font-medium">{c.name}</span>
              <span className="font-code text-sm text-muted truncate" title={c.defaultDir}>
                {c.defaultDir}
              </span>
              <span className="text-sm">
                {c.fileTypes.length ? c.fileTypes.join(" ") : "Anything that doesn't match another category"}
              </span>
            </div>
            <Button size="sm" aria-label={`Edit ${c.name}`} needs="updateCategory" onPress={() => editCategory(c)}>
              Edit
            </Button>
          </li>
        ))}
      </ul>
      {/* Stays in view at the foot of the panel while a long list scrolls under it. */}
      <div className="sticky -bottom-6 -my-3 py-3 bg-raised">
        <Button
          size="sm"
          icon={<Plus aria-hidden className="size-icon-md" />}
          needs="createCategory"
          onPress={() => editCategory("new")}
        >
          Add category
        </Button>
      </div>
    </>
  );
}
