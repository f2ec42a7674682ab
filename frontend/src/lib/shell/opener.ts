// Link opener of the desktop shell, loaded on the first link opened.
import { bridge } from "../ipc";

export function openUrl(url: string): Promise<void> {
  return bridge().openUrl(url);
}
