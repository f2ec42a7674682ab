// Controls that run a command the core lacks are not shown at all: pressing one could only
// answer "unknown command". `needs` names the command methods a control runs.
import type { ReactNode } from "react";
import { hasCommand, type CommandMethod } from "../lib/api";

export type Needs = CommandMethod | readonly CommandMethod[];

/** True when every command of `needs` is there (or nothing is needed). */
export function present(needs: Needs | undefined): boolean {
  return needs === undefined || hasCommand(...(typeof needs === "string" ? [needs] : needs));
}

/** Shows its children only when the core has what they need. */
export function IfCore({ needs, children }: { needs: Needs; children: ReactNode }) {
  return present(needs) ? children : null;
}
