// Many downloads changed at once: their state events go out together, in the order of the
// writes, and the waiting ones are written in one transaction; the single operations' rules
// stay (free slots first, unknown ids stop the list, running jobs end by themselves).
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/queue.hpp"
#include "store/downloads.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;

std::string status_of(Db& db, const std::string& id) {
  auto d = get_download(db, id);
  return d ? std::string(download_status_text(d->status)) : "missing";
}

StateEvent state(const std::string& id, const char* status) {
  return state_event(id, *parse_download_status(status), std::nullopt);
}

class ManyDownloads : public EngineFixture {
 protected:
  // `n` paused downloads whose answers stall, so a started one keeps its slot.
  std::vector<std::string> stalled(int n) {
    test::Resource r;
    r.size = 4 << 20;
    r.stall_after = 1000;
    r.stall_for = 60s;
    server.serve("/slow", r);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i)
      ids.push_back(add_download(server.url("/slow"), fmt::format("f{}.bin", i)));
    return ids;
  }
  void TearDown() override {
    // Nothing may wait in the queue: a refill would start it against the stalling server.
    std::vector<std::string> all;
    const auto rows = list_downloads(*db);
    for (auto& d : rows.value()) all.push_back(d.id);
    (void)pause_downloads(engine, all, OnFailure::Skip);
    server.release_stalls();
    EngineFixture::TearDown();
  }
  test::HttpServer server;
};

TEST_F(ManyDownloads, StartingManyFillsTheSlotsAndQueuesTheRestInOneEvent) {
  set_setting("max_parallel_downloads", "2");
  auto ids = stalled(5);
  ASSERT_TRUE(start_downloads(engine, ids));
  std::vector<std::string> statuses;
  for (auto& id : ids) statuses.push_back(status_of(*db, id));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"downloading", "downloading", "queued", "queued", "queued"}));
  // One event for all five, in their order; nothing single for any of them.
  std::vector<nlohmann::json> batches;
  for (auto& e : sink.events()) {
    EXPECT_NE(e.name, "download:state") << e.payload.dump();
    if (e.name == "download:states") batches.push_back(e.payload["states"]);
  }
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 5u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(batches[0][i]["id"], ids[i]);
    EXPECT_EQ(batches[0][i]["status"], statuses[i]);
  }

  // Pausing them all: the queued ones at once in one event, the running ones by their jobs.
  ASSERT_TRUE(pause_downloads(engine, ids));
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(status_of(*db, ids[i]), "paused");
  ASSERT_TRUE(sink.wait_state(ids[0], "paused"));
  ASSERT_TRUE(sink.wait_state(ids[1], "paused"));
  for (auto& id : ids) EXPECT_EQ(sink.states(id).back(), "paused") << id;
}

TEST_F(ManyDownloads, AnUnknownIdStopsTheListWhereTheSingleOperationWould) {
  set_setting("max_parallel_downloads", "1");
  auto ids = stalled(4);
  // Running, waiting, unknown, left alone.
  const std::vector<std::string> asked = {ids[0], ids[1], "no-such-id", ids[2]};
  auto started = start_downloads(engine, asked);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), "not_found");
  EXPECT_EQ(status_of(*db, ids[0]), "downloading");
  EXPECT_EQ(status_of(*db, ids[1]), "queued");
  EXPECT_EQ(status_of(*db, ids[2]), "paused");
  // Skipping passes over it and goes on.
  ASSERT_TRUE(start_downloads(engine, asked, OnFailure::Skip));
  EXPECT_EQ(status_of(*db, ids[2]), "queued");

  auto paused = pause_downloads(engine, {ids[1], "no-such-id", ids[2], ids[0]});
  ASSERT_FALSE(paused);
  EXPECT_EQ(status_of(*db, ids[1]), "paused");
  EXPECT_EQ(status_of(*db, ids[2]), "queued");
  EXPECT_TRUE(engine->is_download_running(ids[0]));  // after the unknown id: not cancelled
}

TEST_F(EngineFixture, StateEventsOfABatchKeepTheOrderOfTheWrites) {
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : sink.events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  };
  {
    Engine::StateBatch outer(*engine);
    engine->emit_state(state("a", "queued"));
    {
      Engine::StateBatch inner(*engine);  // nested: only the outer end sends
      engine->emit_state(state("b", "queued"));
    }
    EXPECT_TRUE(sink.events().empty());
    // Another thread's event goes out after what this batch gathered before it.
    std::thread([&] { engine->emit_state(state("c", "error")); }).join();
    engine->emit_state(state("a", "paused"));
  }
  const nlohmann::json first = {{"states", {state("a", "queued"), state("b", "queued")}}};
  auto one = [&](const char* id, const char* status) {
    return "download:state " + nlohmann::json(state(id, status)).dump();
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"download:states " + first.dump(), one("c", "error"),
                                               one("a", "paused")}));

  // A long run goes out in pieces of kStatesPerEvent, none lost.
  const size_t before = sink.events().size();
  const size_t n = Engine::kStatesPerEvent + 1;
  {
    Engine::StateBatch batch(*engine);
    for (size_t i = 0; i < n; ++i) engine->emit_state(state(fmt::format("d{}", i), "queued"));
  }
  size_t seen = 0, events = 0;
  auto all = sink.events();
  for (size_t k = before; k < all.size(); ++k) {
    const auto& e = all[k];
    if (e.name == "download:states") {
      ++events;
      for (auto& s : e.payload["states"]) EXPECT_EQ(s["id"], fmt::format("d{}", seen++));
    } else if (e.name == "download:state") {
      ++events;
      EXPECT_EQ(e.payload["id"], fmt::format("d{}", seen++));
    }
  }
  EXPECT_EQ(seen, n);
  EXPECT_EQ(events, 2u);
}

struct Looks {
  int first_queued = 0;  // runs of the query for the first queued download
  int limit = 0;         // past it every statement is interrupted
};

int count_look(unsigned, void* looks, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::string_view(sql).find("WITH RECURSIVE held") != std::string_view::npos)
    ++static_cast<Looks*>(looks)->first_queued;
  return 0;
}

int past_limit(void* looks) {
  auto* l = static_cast<Looks*>(looks);
  return l->first_queued > l->limit;
}

// A refill finds first a download that another refill is starting: its job is there, its
// "downloading" not yet written. The refill leaves the slots to that one instead of finding
// the same download again until the write lands (fifty looks a refill in a queue run whose
// status writes waited for the store).
TEST_F(ManyDownloads, ARefillLeavesTheSlotsToTheOneStartingTheFirstQueued) {
  set_setting("max_parallel_downloads", "3");
  const std::string first = add_download("http://127.0.0.1:9/a", "a.bin", "queued");
  const std::string next = add_download("http://127.0.0.1:9/b", "b.bin", "queued");
  ASSERT_TRUE(db->with(
      [&](Conn& c) { return c.run("UPDATE downloads SET sort_order = 1 WHERE id = ?1", next); }));
  auto token =
      engine->start_job(first, [](Engine::StartAs) -> Status { return {}; });  // not written yet
  ASSERT_TRUE(token && *token);

  Looks looks{.limit = 10};
  db->with([&](Conn& c) {
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, count_look, &looks);
    sqlite3_progress_handler(c.raw(), 1, past_limit, &looks);
    return 0;
  });
  pump_queue(engine);
  db->with([&](Conn& c) {
    sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
    return sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
  });
  EXPECT_EQ(looks.first_queued, 1);
  EXPECT_EQ(status_of(*db, next), "queued");
  engine->finish_job(first, *token, [] {});
}

}  // namespace
}  // namespace ovik
