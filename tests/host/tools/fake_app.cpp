// A stand-in for the application in the host's tests: serves the pipe named by the environment
// until the test that started it has ended (its runtime folder, the pipe's home, is gone), a
// minute at most. It answers every request with ok, or, when OVIK_FAKE_APP_STORE names a
// folder, with the application's own request handling over a store in that folder (no window,
// so no follow-up event reaches anyone).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/requests.hpp"
#include "bridge/server.hpp"
#include "store/open.hpp"

namespace {

struct NoWindows : ovik::EventSink {
  void emit(std::string_view, const nlohmann::json&) override {}
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  NoWindows sink;
  std::shared_ptr<ovik::Engine> engine;
  if (const char* dir = std::getenv("OVIK_FAKE_APP_STORE")) {
    auto db = ovik::open_database(std::filesystem::path(dir) / "downloads.db", dir);
    if (!db) return 1;
    auto created = ovik::Engine::create(sink, *db);
    if (!created) return 1;
    engine = std::move(*created);
  }
  std::jthread server([engine](std::stop_token stop) {
    ovik::bridge::pipe_server_task(stop, ovik::pipe::process_env,
                                   [engine](const ovik::bridge::Request& r) {
                                     if (engine)
                                       return ovik::bridge::handle_pipe_request(r, {}, engine);
                                     return ovik::bridge::PipeReply::success();
                                   });
  });
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline &&
         (!runtime || std::filesystem::exists(runtime)))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
