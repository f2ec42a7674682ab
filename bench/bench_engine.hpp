// For the benchmarks: a store file in a fresh folder under $TMPDIR and an engine around it whose
// events go nowhere. The folder goes with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "engine/engine.hpp"
#include "store/open.hpp"

namespace ovik::bench {

class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
};

struct BenchEngine {
  std::filesystem::path dir;
  NoEvents events;
  DbPtr db;
  std::shared_ptr<Engine> engine;

  explicit BenchEngine(std::string_view what) {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() /
          fmt::format("ovik-bench-{}-{}-{}", what, ::getpid(), ++n);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = open_database(dir / "downloads.db", dir / "Downloads");
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
    engine = Engine::create(events, db).value();
  }
  ~BenchEngine() {
    engine->wait_for_tasks(std::chrono::seconds(20));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace ovik::bench
