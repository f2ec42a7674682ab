// Command channel of the desktop shell; loaded only inside the desktop application.
import { bridge } from "../ipc";

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  // A command without arguments goes out with its name alone.
  return (args === undefined ? bridge().invoke(cmd) : bridge().invoke(cmd, args)) as Promise<T>;
}
