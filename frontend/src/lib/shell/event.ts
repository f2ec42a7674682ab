// Event channel of the desktop shell; loaded only inside the desktop application.
import { bridge, type Unlisten } from "../ipc";

export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  // Tolerate a shell that answers with the unlisten function itself.
  return Promise.resolve(bridge().listen(event, handler));
}
