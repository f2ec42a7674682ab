// Native folder picker of the desktop shell.
import { bridge } from "../ipc";

export async function pickFolder(defaultPath: string | null): Promise<string | null> {
  const answer: unknown = await bridge().pickFolder(defaultPath || null);
  // Only a single path counts as a choice; a list or nothing is a cancel.
  return typeof answer === "string" ? answer : null;
}
