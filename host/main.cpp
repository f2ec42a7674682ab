// ovik-host: started by a browser through native messaging; relays its messages to OVIK.
// Reads no arguments, writes nothing on standard error, always ends with exit code 0.
#include <signal.h>
#include <unistd.h>

#include "host/relay.hpp"

int main() {
  // A browser that closes its end must not kill the host mid-write.
  signal(SIGPIPE, SIG_IGN);
  ovik::host::relay_messages(STDIN_FILENO, STDOUT_FILENO, {});
  return 0;
}
