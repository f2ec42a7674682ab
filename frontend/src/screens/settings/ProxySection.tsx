// The proxy section of the Connections tab: loads and saves on its own.
import { Network } from "lucide-react";
import { NotHereYet } from "./NotHereYet";

export function ProxySection() {
  return <NotHereYet icon={Network} title="Proxy" />;
}
