// A store in a temporary folder, an engine on a fast clock with a recording event sink, and the
// real command table behind a dispatcher that runs tasks (network ones too) on the calling
// thread, so a test
// calls commands exactly as the front end does and reads their JSON answers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "engine/engine.hpp"
#include "net/probe.hpp"
#include "store/downloads.hpp"
#include "support/event_log.hpp"
#include "support/http_server.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

namespace ovik::app::test {

using Sink = ovik::test::EventLog;

// The shell's desktop operations, recorded; open_window fails while `window_error` is set and
// runs `while_opening` before it answers.
class FakeApp : public AppHandle {
 public:
  bool has_window(std::string_view label) override {
    for (auto& w : opened)
      if (w.label == label) return true;
    return false;
  }
  void raise_window(std::string_view label) override { raised.emplace_back(label); }
  DesktopResult open_window(const WindowRequest& r) override {
    if (!window_error.empty()) return std::unexpected(window_error);
    opened.push_back(r);
    if (while_opening) while_opening();
    return {};
  }
  void close_window(std::string_view label) override {
    closed.emplace_back(label);
    std::erase_if(opened, [&](const WindowRequest& w) { return w.label == label; });
  }
  void minimize_hidden_window(std::string_view label) override { minimized.emplace_back(label); }
  DesktopResult open_path(const std::string& p) override {
    opened_paths.push_back(p);
    return {};
  }
  DesktopResult reveal_path(const std::string& p) override {
    revealed_paths.push_back(p);
    return {};
  }
  void exit_app(int code) override { exit_codes.push_back(code); }
  std::optional<std::filesystem::path> program_file() override { return program; }
  DesktopResult restart_app(const std::filesystem::path& p) override {
    restarted.push_back(p);
    return {};
  }

  std::vector<WindowRequest> opened;
  std::function<void()> while_opening;
  std::vector<std::string> raised, closed, minimized, opened_paths, revealed_paths;
  std::string window_error;
  std::optional<std::filesystem::path> program;  // the running program's file
  std::vector<std::filesystem::path> restarted;
  std::vector<int> exit_codes;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    clock = ovik::test::fast_clock();
    engine = Engine::create(sink, store.db, EngineOptions{.clock = clock}).value();
    app->state().manage(engine);
    register_commands(*table);
  }
  void TearDown() override {
    if (engine) {
      EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    }
  }

  // The page's view of one call: {"ok": ...} or {"err": ...}.
  nlohmann::json call(const std::string& name, const nlohmann::json& args) {
    std::string out;
    dispatcher.dispatch(Call{name, args.dump(), app, [&](Answer a) { out = a.envelope(); }});
    return nlohmann::json::parse(out);
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.contains("ok")) << name << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : nlohmann::json();
  }
  // {"code", "message"} of a failed call.
  nlohmann::json err(const std::string& name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.contains("err")) << name << ": " << r.dump();
    return r.contains("err") ? r["err"] : nlohmann::json();
  }
  int64_t count(std::string_view sql) { return ovik::test::scalar(*store.db, sql); }
  // A download that runs until the test releases the stalls (one connection, stalled at once).
  std::string start_stalled_download(ovik::test::HttpServer& server, const std::string& name) {
    ovik::test::Resource r;
    r.size = 400000;
    r.stall_after = 1000;
    r.stall_for = std::chrono::seconds(60);
    server.serve("/" + name, r);
    nlohmann::json input = {{"url", server.url("/" + name)},
                            {"fileName", name},
                            {"saveDir", folder("out").string()},
                            {"startNow", true}};
    return ok("download_add", {{"input", input}})["id"];
  }
  std::filesystem::path folder(std::string_view name) {
    auto p = store.dir / name;
    std::filesystem::create_directories(p);
    return p;
  }

  ovik::test::TempStore store;
  Sink sink;
  std::shared_ptr<ovik::test::TestClock> clock;
  EnginePtr engine;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
  Dispatcher dispatcher{table, [](std::function<void()> f) { f(); },
                        [](std::function<void()> f) { f(); }};
};

// A served file of `size` pattern bytes.
inline ovik::test::Resource resource(int64_t size, std::string content_type = "") {
  ovik::test::Resource r;
  r.size = size;
  if (!content_type.empty()) r.content_type = std::move(content_type);
  return r;
}

// A bare download row for the store.
inline NewDownloadRow download_row(std::string id, std::string url, std::string name,
                                   std::string dir) {
  NewDownloadRow r;
  r.id = std::move(id);
  r.url = std::move(url);
  r.file_name = std::move(name);
  r.save_dir = std::move(dir);
  return r;
}

inline ProbeInfo probe_info(std::string final_url, std::string name,
                            std::optional<int64_t> size = {}) {
  ProbeInfo p;
  p.final_url = std::move(final_url);
  p.file_name = std::move(name);
  p.size = size;
  return p;
}

// A NewDownload argument with the required keys; tests add the rest.
inline nlohmann::json new_download(const std::string& url, const std::string& name,
                                   const std::string& dir, bool start_now = false) {
  return {{"url", url}, {"fileName", name}, {"saveDir", dir}, {"startNow", start_now}};
}

}  // namespace ovik::app::test
