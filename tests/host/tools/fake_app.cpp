// A stand-in for the application in the host's tests: serves the pipe named by the environment,
// answering every request with ok, and ends by itself after a few seconds.
#include <signal.h>

#include <chrono>
#include <thread>

#include "bridge/server.hpp"

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::jthread server([](std::stop_token stop) {
    ovik::bridge::pipe_server_task(stop, ovik::pipe::process_env, [](const ovik::bridge::Request&) {
      return ovik::bridge::PipeReply::success();
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}
