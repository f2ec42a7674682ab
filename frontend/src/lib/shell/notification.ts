// Desktop notifications of the desktop shell, loaded on the first notification.
import { bridge, type NotificationPermission } from "../ipc";

export function permission(): Promise<NotificationPermission> {
  return bridge().notification.permission();
}
export function request(): Promise<NotificationPermission> {
  return bridge().notification.request();
}
export function send(title: string, body: string): Promise<void> {
  return bridge().notification.notify(title, body);
}
