// A store in a temporary folder, an engine around it with a recording event sink, and helpers
// that read the grabber back in a form tests can compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "engine/engine.hpp"
#include "grabber/rules_store.hpp"
#include "store/categories.hpp"
#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"
#include "support/event_log.hpp"
#include "support/temp_store.hpp"

namespace ovik::test {

// Helpers read and write the store directly, without going through the engine. The store must be
// open before the engine is built on it, and background tasks get a bounded wait before the
// members go away.
class GrabberFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    db = store.db;
    // make_clock() is called here and not in a constructor, so a derived override is reached and
    // may return a member of that fixture.
    engine = Engine::create(events, db, EngineOptions{.clock = make_clock()}).value();
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, which can leave the engine null.
    if (engine) {
      EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    }
  }

  virtual std::shared_ptr<Clock> make_clock() { return steady_clock(); }

  Category category(const std::string& name) {
    auto cats = list_categories(*db);
    EXPECT_TRUE(cats);
    for (auto& c : *cats) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no category " << name;
    return {};
  }
  std::vector<Package> packages() {
    auto p = list_packages(*db, PackageStage::Grabber);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : std::vector<Package>{};
  }
  std::vector<GrabbedLink> links() {
    auto l = list_grabbed_links(*db);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<GrabbedLink>{};
  }
  std::vector<GrabbedLink> links_of(const std::string& package_id) {
    std::vector<GrabbedLink> out;
    for (auto& l : links()) {
      if (l.package_id == package_id) out.push_back(l);
    }
    return out;
  }
  // Stores the rule without a pass over links already in the grabber. Returns the new id, or an
  // empty string with a recorded failure.
  std::string rule(const std::string& kind, const std::string& name,
                   std::vector<Condition> conditions, Actions actions = {}) {
    Rule r;
    r.kind = kRuleKinds.parse(kind);
    r.name = name;
    r.conditions = std::move(conditions);
    r.actions = std::move(actions);
    auto id = save_rule(*db, r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::string download(const std::string& url, const std::string& name, const std::string& dir) {
    NewDownloadRow row;
    row.id = new_id();
    row.url = url;
    row.file_name = name;
    row.save_dir = dir;
    auto r = insert_download(*db, row);
    EXPECT_TRUE(r) << r.error().message();
    return row.id;
  }
  // The value is JSON text: the boolean is passed as "false", and a string needs its own quotes
  // inside.
  void set(const std::string& key, const std::string& json_value) {
    auto r = set_setting(*db, key, json_value);
    EXPECT_TRUE(r) << r.error().message();
  }
  // ASSERT_TRUE returns only from this helper, so the calling test goes on after failed SQL.
  void exec(std::string_view sql) {
    auto r = db->with([&](Conn& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // Members are destroyed in reverse order, so the engine handle goes before the events, db and
  // store it was built from.
  TempStore store;
  DbPtr db;
  EventLog events;
  EnginePtr engine;
};

}  // namespace ovik::test
