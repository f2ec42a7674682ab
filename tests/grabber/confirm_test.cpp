/*
 * Checks how links waiting in the grabber become downloads, either by a direct call or by a
 * countdown that confirms a ready package on its own. Tests add links as text, set their
 * availability straight in the store instead of checking them online, confirm, and then look at
 * the downloads, the links left over and the events. The countdown runs on a held clock, so a test
 * has to advance the time itself and wait for the engine's tasks before it reads the result.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "grabber/confirm.hpp"
#include "grabber/grabber.hpp"
#include "grabber/grabber_fixture.hpp"
#include "support/failing_starts.hpp"
#include "support/test_clock.hpp"

using namespace ovik;
using namespace std::chrono_literals;
using ovik::test::scalar;

namespace {

class Confirm : public test::GrabberFixture {
 protected:
  // Hands the fixture the clock that the tests hold, so that they decide when a countdown ends.
  std::shared_ptr<Clock> make_clock() override { return clock; }
  void TearDown() override {
    engine->shutdown();  // stops the countdowns still waiting
    GrabberFixture::TearDown();
  }
  // Returns only the first package id, or an empty string on failure. One text can end up in
  // several packages; tests that need them all read packages() instead.
  std::string add(const std::string& text, std::optional<std::string> folder = std::nullopt) {
    GrabberAddInput in;
    in.text = text;
    in.folder = std::move(folder);
    auto r = add_to_grabber(*engine, in);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->package_ids.empty() ? r->package_ids.front() : std::string();
  }
  // Marks each link with this name, as two hosts may offer the same file. A name that matches
  // nothing changes nothing.
  void mark(const std::string& name, LinkAvailability availability) {
    for (auto& l : links()) {
      if (l.name == name) {
        ASSERT_TRUE(set_link_check_result(*db, l.id, availability, {}, {}, {}, {}));
      }
    }
  }
  // The first link with this name, or an empty id when there is none.
  std::string id_of(const std::string& name) {
    for (auto& l : links()) {
      if (l.name == name) return l.id;
    }
    return {};
  }
  std::vector<std::string> download_names() {
    std::vector<std::string> out;
    auto all = list_downloads(*db);
    EXPECT_TRUE(all);
    if (all) {
      for (auto& d : *all) out.push_back(d.file_name);
    }
    // Sorted, so that comparisons do not depend on the order of the list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<test::TestClock> clock = test::held_clock();
};

}  // namespace

// Four links with one reason each to stay or go: on.bin is free to go, off.bin is offline,
// hidden.bin is online but hidden by a rule, and dup.bin has the URL of a download stored in
// another folder.
TEST_F(Confirm, AWholePackageLeavesOutOfflineHiddenAndDownloadedLinks) {
  const auto dir = (store.dir / "in").string();
  const std::string dup = download("https://h.example/dup.bin", "dup.bin", "/elsewhere");
  rule("filter", "hide", {{Field::Name, Op::Contains, "hidden"}});
  const std::string pkg =
      add("https://h.example/on.bin https://h.example/off.bin https://h.example/hidden.bin "
          "https://h.example/dup.bin",
          dir);
  mark("on.bin", LinkAvailability::Online);
  mark("off.bin", LinkAvailability::Offline);
  mark("hidden.bin", LinkAvailability::Online);

  // An empty list of link ids means the whole package. The last argument is whether to start: with
  // false the download is stored as paused.
  auto one = confirm_to_downloads(*engine, {pkg}, {}, false);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(download_names(), (std::vector<std::string>{"dup.bin", "on.bin"}));
  EXPECT_EQ(links().size(), 3u);  // the others wait on
  EXPECT_EQ(get_download(*db, one->front()).value().status, DownloadStatus::Paused);

  // Named by id, an offline link goes too.
  auto two = confirm_to_downloads(*engine, {pkg}, {id_of("off.bin")}, false);
  // Naming a link overrides its being offline; the two left are the hidden one and the duplicate.
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 1u);
  EXPECT_EQ(links().size(), 2u);

  // What is left of the package is hidden or a duplicate: nothing to add, nothing changes.
  events.clear();
  // When nothing qualifies the call fails instead of returning an empty list, and the links stay
  // where they are.
  auto none = confirm_to_downloads(*engine, {pkg}, {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Nothing to add: the selected links are offline, already in your list, or "
            "already on disk.");
  EXPECT_EQ(links().size(), 2u);
  EXPECT_EQ(events.count("grabber:changed"), 0u);
  // Neither packages nor links given is a failure too.
  EXPECT_FALSE(confirm_to_downloads(*engine, {}, {}, false));
  (void)dup;
}

TEST_F(Confirm, NamesAreFreeAgainstTheBatchFilesPartialFilesAndStoredDownloads) {
  const auto dir = store.dir / "in";
  std::filesystem::create_directories(dir);
  // Each of the three names is taken in another way: b.zip by a file, c.zip by a partial file,
  // d.zip by a stored download for the same folder that has no file on disk.
  std::ofstream(dir / "b.zip") << "x";
  std::ofstream(dir / "c.zip.part") << "x";
  download("https://old.example/d.zip", "d.zip", dir.string());
  add("https://h1.example/a.zip https://h2.example/a.zip https://h3.example/a.zip "
      "https://h.example/b.zip https://h.example/c.zip https://h.example/d.zip",
      dir.string());
  for (auto& l : links())
    ASSERT_TRUE(set_link_check_result(*db, l.id, LinkAvailability::Online, {}, {}, {}, {}));
  // The links may be spread over several packages, so all of them are confirmed in one call; that
  // makes the names compete within one batch.
  std::vector<std::string> all;
  for (auto& p : packages()) all.push_back(p.id);
  auto ids = confirm_to_downloads(*engine, all, {}, false);
  ASSERT_TRUE(ids) << ids.error().message();
  std::vector<std::string> names;
  for (auto& id : *ids) names.push_back(get_download(*db, id).value().file_name);
  // Within the batch the first a.zip keeps its name and the next two count up from 2. A name
  // already taken in the folder starts at (2) as well.
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "a (2).zip", "a (3).zip", "b (2).zip",
                                             "c (2).zip", "d (2).zip"}));
  // Packages emptied by the confirmation do not stay in the grabber stage.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM packages WHERE stage = 'grabber'"), 0);
}

// No folder is given when adding, so each file goes by its own category even though both links are
// confirmed from one package.
TEST_F(Confirm, AutoFolderSendsEachFileToItsCategorysFolder) {
  const std::string pkg = add("https://h.example/a.zip https://h.example/b.mp4");
  mark("a.zip", LinkAvailability::Online);
  mark("b.mp4", LinkAvailability::Online);
  auto ids = confirm_to_downloads(*engine, {pkg}, {}, false);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(get_download(*db, (*ids)[0]).value().save_dir, category("Compressed").default_dir);
  EXPECT_EQ(get_download(*db, (*ids)[1]).value().save_dir, category("Video").default_dir);
}

// The download list follows download:state; downloads confirmed without starting would
// otherwise appear there only with the next change.
TEST_F(Confirm, DownloadsConfirmedWithoutStartingAreAnnouncedToTheList) {
  add("https://h.example/a.zip\nhttps://h.example/b.zip");
  mark("a.zip", LinkAvailability::Online);
  mark("b.zip", LinkAvailability::Online);
  std::vector<std::string> all;
  for (auto& p : packages()) all.push_back(p.id);
  // Drops the events from adding the links, so that only those of the confirmation are looked at.
  events.clear();
  auto ids = confirm_to_downloads(*engine, all, {}, false);
  ASSERT_TRUE(ids) << ids.error().message();
  // Together, in one event: a confirmation may move thousands.
  std::vector<nlohmann::json> states;
  for (auto& [name, payload] : events.events()) {
    // A separate event for each download would fail here; both must arrive in download:states.
    EXPECT_NE(name, "download:state");
    if (name == "download:states")
      for (auto& s : payload["states"]) states.push_back(s);
  }
  ASSERT_EQ(states.size(), 2u);
  for (size_t i = 0; i < states.size(); ++i) {
    // The states come in the same order as the returned ids.
    EXPECT_EQ(states[i]["id"], (*ids)[i]);
    EXPECT_EQ(states[i]["status"], "paused");
  }
}

// The configured 1,000 s are cut to 300, and the announcement gives the shortened value. With the
// automatic start off, confirming stores the download without starting it.
TEST_F(Confirm, AutoConfirmAnnouncesTheHeldDelayAndConfirmsOnce) {
  set("grabber_auto_confirm", "true");
  set("grabber_auto_start", "false");
  set("grabber_auto_confirm_delay_s", "1000");
  const std::string pkg = add("https://h.example/a.zip");
  schedule_auto_confirm(*engine);  // not ready: unchecked
  EXPECT_EQ(events.count("grabber:auto"), 0u);
  mark("a.zip", LinkAvailability::Online);
  schedule_auto_confirm(*engine);
  schedule_auto_confirm(*engine);  // a second schedule during the wait adds no task
  ASSERT_TRUE(events.wait_count("grabber:auto", 1));
  // The time may move only once the countdown is asleep on the clock, so that the advance below
  // ends that wait.
  ASSERT_TRUE(clock->wait_sleepers(1));
  EXPECT_EQ(events.count("grabber:auto"), 1u);
  EXPECT_EQ(events.events().back().second, (nlohmann::json{{"packageId", pkg}, {"seconds", 300}}));
  EXPECT_TRUE(auto_confirm_pending(*engine, pkg));
  clock->advance(300s);
  // Counted from the start of the test: adding the link raises the first, the confirmation the
  // second.
  ASSERT_TRUE(events.wait_count("grabber:changed", 2));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(download_names(), (std::vector<std::string>{"a.zip"}));
  // A single event shows that the two schedules led to one confirmation.
  EXPECT_EQ(events.count("download:state"), 1u);
  EXPECT_FALSE(auto_confirm_pending(*engine, pkg));

  // A negative delay counts as none: the confirmation follows at once.
  set("grabber_auto_confirm_delay_s", "-5");
  add("https://h.example/b.zip");
  mark("b.zip", LinkAvailability::Online);
  schedule_auto_confirm(*engine);
  // Two more than before: one from adding b.zip, one from confirming it. No advance is needed, as
  // there is no delay to wait for.
  ASSERT_TRUE(events.wait_count("grabber:changed", 4));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  // The announcement before the confirmation's download:state and grabber:changed.
  EXPECT_EQ(events.events()[events.events().size() - 3].first, "grabber:auto");
  EXPECT_EQ(events.events()[events.events().size() - 3].second["seconds"], 0);
  EXPECT_EQ(download_names(), (std::vector<std::string>{"a.zip", "b.zip"}));
}

// The first thread start is made to fail. The package must not stay marked as pending after that,
// or the second schedule would pass over it as already waiting.
TEST_F(Confirm, ACountdownWhoseThreadCannotStartLeavesThePackageFreeToBeScheduledAgain) {
  // The fixture's engine is shut down before another one takes over the same store.
  engine->shutdown();
  engine = Engine::create(events, db,
                          EngineOptions{.clock = clock, .start_thread = test::failing_start(1)})
               .value();
  set("grabber_auto_confirm", "true");
  set("grabber_auto_start", "false");
  set("grabber_auto_confirm_delay_s", "0");
  const std::string pkg = add("https://h.example/a.zip");
  mark("a.zip", LinkAvailability::Online);
  schedule_auto_confirm(*engine);  // the first start fails: no countdown, nothing confirmed
  EXPECT_FALSE(auto_confirm_pending(*engine, pkg));
  EXPECT_EQ(events.count("grabber:auto"), 0u);
  // Nothing has changed but the thread start, which works this time; with a delay of 0 the
  // confirmation needs no advance of the clock.
  schedule_auto_confirm(*engine);
  ASSERT_TRUE(events.wait_count("grabber:changed", 2));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(download_names(), (std::vector<std::string>{"a.zip"}));

  // Once the engine shuts down, no countdown starts any more.
  engine->shutdown();
  add("https://h.example/b.zip");
  mark("b.zip", LinkAvailability::Online);
  schedule_auto_confirm(*engine);
  // Still the one announcement from the second schedule: b.zip is ready but gets neither a
  // countdown nor a download.
  EXPECT_EQ(events.count("grabber:auto"), 1u);
  EXPECT_EQ(download_names(), (std::vector<std::string>{"a.zip"}));
}
