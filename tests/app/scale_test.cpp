// The command layer at the sizes a person reaches: answers written as their JSON forms without
// a tree of the whole list, the long lists answered off the main thread, and at 2,000 downloads
// a confirmation or a queue start that tells the window in a handful of events (each event or
// answer costs the window in proportion, so counting them is what catches a return of the
// freeze).
#include <gtest/gtest.h>

#include <climits>

#include <fmt/format.h>

#include "app/commands/downloads.hpp"
#include "app/commands/grabber.hpp"
#include "app/downloads_fixture.hpp"
#include "core/ids.hpp"
#include "grabber/rules_store.hpp"
#include "store/downloads.hpp"
#include "store/settings.hpp"
#include "support/http_server.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;

std::string tree_text(const auto& v) {
  return encode_value(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Texts that need each kind of care: escapes, control bytes, other scripts, bytes that are no
// UTF-8, the byte after printable ASCII.
const std::string kTexts[] = {"plain",         "quote\" and back\\slash",       "tab\tline\n\x01",
                              "ünïcødé ✓",     std::string("bad \xff\xfe end"), "del \x7f",
                              std::string(""), std::string("cut \xe2\x9c")};

TEST(ListAnswers, RecordsAreWrittenAsTheirJsonFormsWhateverTheirTexts) {
  for (const auto& t : kTexts) {
    Download d;
    d.id = d.url = d.file_name = d.save_dir = d.description = t;
    d.final_url = d.error_message = d.host = t;
    d.size_bytes = -5;
    d.resumable = false;
    d.status = DownloadStatus::NeedsRefresh;
    d.completed_at = INT64_MAX;
    const std::vector<Download> list = {d, Download{}};
    EXPECT_EQ(json_text(list), tree_text(list)) << t;

    GrabberState state;
    GrabbedLink l;
    l.id = l.url = l.name = l.host = t;
    l.view_ids = {t, "v"};
    l.size_bytes = 7;
    state.links = {l, l};
    state.views = {{t, t, 3}};
    state.hidden = 2;
    EXPECT_EQ(json_text(state),
              nlohmann::ordered_json(state).dump(-1, ' ', false,
                                                 nlohmann::ordered_json::error_handler_t::replace))
        << t;
  }
}

TEST(ListAnswers, TheLongListsAreAnsweredOffTheCallingThread) {
  auto app = std::make_shared<AppHandle>();
  ovik::test::TempStore store;
  ovik::test::EventLog sink;
  auto engine = Engine::create(sink, store.db).value();
  app->state().manage(engine);
  auto table = std::make_shared<CommandTable>();
  register_commands(*table);
  std::vector<std::function<void()>> spawned;
  Dispatcher d(table, [&](std::function<void()> f) { spawned.push_back(std::move(f)); });
  for (const char* name :
       {"download_list", "download_list_by_ids", "download_list_page", "grabber_list"}) {
    spawned.clear();
    std::string answer;
    d.dispatch(Call{name, R"({"ids":[],"afterCreatedAt":null,"afterId":null,"limit":10})", app,
                    [&](Answer a) { answer = a.envelope(); }});
    EXPECT_TRUE(answer.empty()) << name << " answered on the calling thread";
    ASSERT_EQ(spawned.size(), 1u) << name;
    spawned.front()();
    EXPECT_TRUE(answer.starts_with(R"({"ok":)")) << name << ": " << answer;
  }
}

class AtScale : public CommandsTest {
 protected:
  static constexpr int kN = 2000;
  // The events since `from`: name -> count, and every state they carry (batches opened).
  struct Seen {
    std::map<std::string, int> events;
    std::vector<json> states;
  };
  Seen seen_since(size_t from) {
    Seen out;
    auto all = sink.events();
    for (size_t i = from; i < all.size(); ++i) {
      auto& [name, payload] = all[i];
      ++out.events[name];
      if (name == "download:state") out.states.push_back(payload);
      if (name == "download:states")
        for (auto& s : payload["states"]) out.states.push_back(s);
    }
    return out;
  }
};

TEST_F(AtScale, ConfirmingTwoThousandLinksTellsTheWindowInAFewEvents) {
  std::string text;
  for (int i = 0; i < kN; ++i)
    text += fmt::format("https://h{}.example/f/{}/file.bin\n", i % 10, i);
  ok("grabber_add_text", {{"input", {{"text", text}}}});
  json packages = json::array();
  const json listed = ok("grabber_list", json::object());
  for (auto& p : listed["packages"]) packages.push_back(p["id"]);
  ASSERT_EQ(listed["links"].size(), static_cast<size_t>(kN)) << listed.dump().substr(0, 300);
  const size_t from = sink.events().size();

  json ids = ok("grabber_confirm",
                {{"packageIds", packages}, {"linkIds", json::array()}, {"start", false}});
  ASSERT_EQ(ids.size(), static_cast<size_t>(kN));
  Seen s = seen_since(from);
  // 1,000 states a piece, nothing single.
  EXPECT_EQ(s.events, (std::map<std::string, int>{{"download:states", 2}, {"grabber:changed", 1}}));
  ASSERT_EQ(s.states.size(), static_cast<size_t>(kN));
  for (size_t i = 0; i < s.states.size(); ++i) {
    EXPECT_EQ(s.states[i]["id"], ids[i]);
    EXPECT_EQ(s.states[i]["status"], "paused");
  }
  // The window fetches the rows it does not know, not the whole list: one answer per batch.
  json first = json::array();
  for (size_t i = 0; i < Engine::kStatesPerEvent; ++i) first.push_back(s.states[i]["id"]);
  EXPECT_EQ(ok("download_list_by_ids", {{"ids", first}}).size(), Engine::kStatesPerEvent);
  // Same-named links were numbered without walking past every earlier number.
  EXPECT_EQ(count("SELECT count(DISTINCT file_name) FROM downloads"), kN);
  EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE file_name = 'file (2000).bin'"), 1);
}

TEST_F(AtScale, StartingAQueueOfTwoThousandTellsTheWindowInAFewEvents) {
  // The first three hold their slots; the rest wait.
  ovik::test::HttpServer server;
  ovik::test::Resource r;
  r.size = 1 << 20;
  r.stall_after = 100;
  r.stall_for = std::chrono::seconds(60);
  server.serve("/f", r);
  const int64_t now = now_ms();
  ASSERT_TRUE(store.db->transaction([&](Conn& c) -> Status {
    for (int i = 0; i < kN; ++i) {
      NewDownloadRow row =
          download_row(new_id(), server.url("/f"), fmt::format("f{}.bin", i), folder("q").string());
      row.status = DownloadStatus::Paused;
      if (auto s = insert_download_in(c, row, now + i); !s) return s;
    }
    return {};
  }));
  const size_t from = sink.events().size();
  json state = ok("schedule_start", json::object());
  EXPECT_TRUE(state["running"].get<bool>());
  Seen s = seen_since(from);
  EXPECT_EQ(s.events["download:state"], 0);
  EXPECT_EQ(s.events["download:states"], 2);
  EXPECT_EQ(s.events["schedule:state"], 1);
  ASSERT_EQ(s.states.size(), static_cast<size_t>(kN));
  int downloading = 0;
  for (auto& st : s.states) downloading += st["status"] == "downloading";
  EXPECT_EQ(downloading, 3);
  EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE status = 'queued'"), kN - 3);

  // Stopping the run pauses all of them, again in a few events.
  const size_t stop_from = sink.events().size();
  ok("schedule_stop", json::object());
  EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  s = seen_since(stop_from);
  EXPECT_LE(s.events["download:state"], 3);  // the three jobs, each as it ends
  EXPECT_EQ(s.events["download:states"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE status = 'paused'"), kN);
  server.release_stalls();
  server.stop();
}

}  // namespace
}  // namespace ovik::app::test
