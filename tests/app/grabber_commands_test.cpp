#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/downloads_fixture.hpp"
#include "app/link_sources.hpp"
#include "grabber/confirm.hpp"
#include "grabber/rules_store.hpp"
#include "store/grabber.hpp"
#include "store/packages.hpp"

using namespace ovik;
using namespace ovik::app;
using nlohmann::json;

namespace {

class GrabberCommands : public ovik::app::test::CommandsTest {
 protected:
  void TearDown() override {
    engine->shutdown();  // stops the countdowns still waiting
    CommandsTest::TearDown();
  }
  // Stores a check's outcome on the waiting link of `url`.
  void mark(const std::string& url, LinkAvailability availability) {
    const auto links = list_grabbed_links(*store.db).value();
    for (const auto& l : links) {
      if (l.url == url) {
        ASSERT_TRUE(set_link_check_result(*store.db, l.id, availability, std::nullopt, std::nullopt,
                                          std::nullopt, std::string("checked")));
      }
    }
  }
  std::map<std::string, LinkAvailability> availability() {
    std::map<std::string, LinkAvailability> out;
    const auto links = list_grabbed_links(*store.db).value();
    for (const auto& l : links) out[l.url] = l.availability;
    return out;
  }
};

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST_F(GrabberCommands, PastedTextBecomesPackagesThatTheListShows) {
  Rule view;
  view.kind = RuleKind::View;
  view.name = "zips";
  view.conditions = {{ovik::Field::Ext, Op::Is, "zip"}};
  const std::string view_id = save_rule(*store.db, view).value();

  auto added =
      ok("grabber_add_text",
         {{"input",
           {{"text", "https://h.example/a.zip https://h.example/b.mp4"}, {"source", "crawl"}}}});
  EXPECT_EQ(added,
            (json{{"added", 2}, {"packages", 1}, {"alreadyWaiting", 0}, {"alreadyDownloaded", 0}}));
  auto state = call("grabber_list", json::object());
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  // The four parts of the state.
  EXPECT_EQ(keys(state["ok"]), (std::vector<std::string>{"hidden", "links", "packages", "views"}));
  auto& s = state["ok"];
  ASSERT_EQ(s["packages"].size(), 1u);
  EXPECT_EQ(s["packages"][0]["source"], "paste");  // "crawl" is not a person's word
  ASSERT_EQ(s["links"].size(), 2u);
  EXPECT_EQ(s["links"][0]["viewIds"], json::array({view_id}));
  EXPECT_EQ(s["links"][1]["viewIds"], json::array());
  EXPECT_EQ(s["views"], json::array({{{"count", 1}, {"id", view_id}, {"name", "zips"}}}));
  EXPECT_EQ(s["hidden"], 0);

  const std::string link = s["links"][1]["id"];
  auto ids =
      ok("grabber_confirm",
         {{"packageIds", json::array()}, {"linkIds", json::array({link})}, {"start", false}});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE status = 'paused'"), 1);
  EXPECT_EQ(ok("package_list", json::object()).size(), 1u);

  ok("grabber_add_text", {{"input", {{"text", "https://h.example/c.zip"}}}});
  ok("grabber_remove",
     {{"linkIds", json::array()}, {"packageIds", json::array({s["packages"][0]["id"]})}});
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links"), 1);
  ok("grabber_clear", json::object());
  EXPECT_EQ(count("SELECT count(*) FROM grabbed_links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE stage = 'downloads'"), 1);
}

// A paste of thousands of links is parsed and stored off the calling (the window's) thread;
// its answer and its event are those of a paste on it.
TEST_F(GrabberCommands, APasteRunsOnThePoolAndAnswersFromThere) {
  std::vector<std::function<void()>> pool;
  Dispatcher queued{table, [&](std::function<void()> f) { pool.push_back(std::move(f)); },
                    [&](std::function<void()> f) { pool.push_back(std::move(f)); }};
  std::optional<std::string> answer;
  queued.dispatch(
      Call{"grabber_add_text",
           json{{"input", {{"text", "https://h.example/a.zip https://h.example/b.zip"}}}}.dump(),
           app, [&](Answer a) { answer = a.envelope(); }});
  EXPECT_EQ(answer, std::nullopt) << "answered on the calling thread";
  EXPECT_EQ(sink.count("grabber:changed"), 0u);
  ASSERT_EQ(pool.size(), 1u);
  pool[0]();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["ok"],
            (json{{"added", 2}, {"packages", 1}, {"alreadyWaiting", 0}, {"alreadyDownloaded", 0}}));
  EXPECT_EQ(sink.count("grabber:changed"), 1u);
}

TEST_F(GrabberCommands, HiddenLinksComeBackForGoodAndPackagesAreEditedWithinBounds) {
  Rule filter;
  filter.kind = RuleKind::Filter;
  filter.name = "no gifs";
  filter.conditions = {{ovik::Field::Ext, Op::Is, "gif"}};
  ASSERT_TRUE(save_rule(*store.db, filter));
  ok("grabber_add_text",
     {{"input", {{"text", "https://h.example/a.gif https://h.example/b.gif"}}}});
  EXPECT_EQ(ok("grabber_list", json::object())["hidden"], 2);
  EXPECT_EQ(ok("grabber_restore_hidden", {{"linkIds", json::array()}}), 2);
  EXPECT_EQ(ok("grabber_list", json::object())["hidden"], 0);

  const std::string pkg = ok("grabber_list", json::object())["packages"][0]["id"];
  EXPECT_EQ(
      err("package_update", {{"id", pkg}, {"patch", {{"name", "  "}, {"priority", 3}}}})["message"],
      "Give the package a name (up to 200 characters).");
  EXPECT_EQ(err("package_update", {{"id", pkg}, {"patch", {{"priority", -3}}}})["message"],
            "Unknown priority.");
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";
  auto p =
      ok("package_update",
         {{"id", pkg},
          {"patch",
           {{"name", long_name}, {"saveDir", " /srv/x "}, {"priority", 2}, {"password", "pw"}}}});
  EXPECT_EQ(p["name"], long_name);
  EXPECT_EQ(p["saveDir"], "/srv/x");
  EXPECT_EQ(p["autoFolder"], false);
  EXPECT_EQ(p["priority"], 2);
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE password_enc IS NOT NULL"), 1);
  EXPECT_EQ(err("package_update", {{"id", pkg}, {"patch", {{"name", long_name + "é"}}}})["code"],
            "other");
}

TEST_F(GrabberCommands, SwitchingAutoConfirmOnArmsThePackagesAlreadyChecked) {
  const auto added = [&](const std::string& url) -> std::string {
    ok("grabber_add_text", {{"input", {{"text", url}}}});
    mark(url, LinkAvailability::Online);
    const auto links = list_grabbed_links(*store.db).value();
    for (const auto& l : links)
      if (l.url == url) return l.package_id;
    return "";
  };
  const std::string first = added("https://h.example/a.zip");
  // Only a patch that turns the flag on arms anything; other saves leave waiting packages alone.
  ok("settings_save", {{"patch", {{"grabberAutoStart", false}, {"grabberAutoConfirm", false}}}});
  ok("settings_save", {{"patch", {{"theme", "dark"}}}});
  EXPECT_FALSE(auto_confirm_pending(*engine, first));
  EXPECT_EQ(sink.count("grabber:auto"), 0u);

  const size_t changed = sink.count("grabber:changed");
  ok("settings_save", {{"patch", {{"grabberAutoConfirm", true}}}});
  ASSERT_TRUE(sink.wait_for([&](const std::string& name, const json& p) {
    return name == "grabber:auto" && p == json{{"packageId", first}, {"seconds", 5}};
  }));
  ASSERT_TRUE(sink.wait_count("grabber:changed", changed + 1))
      << "the countdown ends in a confirmation";
  EXPECT_EQ(count("SELECT count(*) FROM downloads WHERE status = 'paused'"), 1);

  // Already on: a later save of something else arms nothing new.
  const std::string second = added("https://h.example/b.zip");
  ok("settings_save", {{"patch", {{"theme", "light"}}}});
  EXPECT_FALSE(auto_confirm_pending(*engine, second));
}

TEST_F(GrabberCommands, SavingOrSwitchingOnASiteLoginChecksItsFailedLinksAgain) {
  const std::map<std::string, LinkAvailability> marked{
      {"https://files.example.com/a.zip", LinkAvailability::Offline},
      {"https://cdn.files.example.com/b.zip", LinkAvailability::TempUnavailable},
      {"https://files.example.com/c.zip", LinkAvailability::Online},
      {"https://other.example/d.zip", LinkAvailability::Offline},
      {"https://notfiles.example.com/e.zip", LinkAvailability::Offline},
  };
  std::string text;
  for (const auto& [url, _] : marked) text += url + "\n";
  ok("grabber_add_text", {{"input", {{"text", text}}}});
  for (const auto& [url, state] : marked) mark(url, state);
  const size_t changed_before = sink.count("grabber:changed");

  // Saved switched off still counts: the login is there for the next check.
  const json list = ok("account_save", {{"input",
                                         {{"host", "Files.Example.com"},
                                          {"authKind", "basic"},
                                          {"username", "sam"},
                                          {"password", "pw"},
                                          {"enabled", false}}}});
  const std::string id = list[0]["id"];
  EXPECT_EQ(availability(), (std::map<std::string, LinkAvailability>{
                                {"https://files.example.com/a.zip", LinkAvailability::Unknown},
                                {"https://cdn.files.example.com/b.zip", LinkAvailability::Unknown},
                                {"https://files.example.com/c.zip", LinkAvailability::Online},
                                {"https://other.example/d.zip", LinkAvailability::Offline},
                                {"https://notfiles.example.com/e.zip", LinkAvailability::Offline},
                            }));
  EXPECT_EQ(sink.count("grabber:changed"), changed_before + 1);

  mark("https://files.example.com/a.zip", LinkAvailability::Offline);
  ok("account_set_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(availability()["https://files.example.com/a.zip"], LinkAvailability::Offline)
      << "switching off re-checks nothing";
  ok("account_set_enabled", {{"id", id}, {"enabled", true}});
  EXPECT_EQ(availability()["https://files.example.com/a.zip"], LinkAvailability::Unknown);
  ok("account_set_enabled", {{"id", "no-such-account"}, {"enabled", true}});
}

TEST_F(GrabberCommands, ALinkSourceLearnsExactlyThePackagesItsTextMade) {
  // Another source's package appearing at the same moment: a trigger stands in for it.
  ASSERT_TRUE(store.db->with([](Conn& c) {
    return c.exec(
        "CREATE TRIGGER other_source AFTER INSERT ON packages WHEN NEW.source = 'folder' BEGIN "
        "INSERT OR IGNORE INTO packages (id, name, save_dir, source, stage, sort_order, "
        "created_at, updated_at) VALUES ('theirs', 'theirs', '/x', 'clipboard', 'grabber', 0, 0, "
        "0); END");
  }));
  GrabberAddInput in;
  in.text = "https://h.example/a.part1.rar https://h.example/a.part2.rar https://h.example/b.iso";
  in.source = LinkSource::Folder;
  auto out = grabber_intake(engine)(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->added, 3u);
  std::vector<std::string> ours;
  const auto all = list_packages(*store.db, PackageStage::Grabber).value();
  for (const auto& p : all)
    if (p.source == LinkSource::Folder) ours.push_back(p.id);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(out->package_ids, ours);
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE id = 'theirs'"), 1);
}

TEST_F(GrabberCommands, AnIntakesEventNamesTheRowsThatListByIdsAnswers) {
  Rule view;
  view.kind = RuleKind::View;
  view.name = "zips";
  view.conditions = {{ovik::Field::Ext, Op::Is, "zip"}};
  const std::string view_id = save_rule(*store.db, view).value();
  ok("grabber_add_text", {{"input", {{"text", "https://h.example/old.zip"}}}});
  ok("grabber_add_text",
     {{"input",
       {{"text",
         "https://h.example/m.part1.rar https://h.example/m.part2.rar https://g.example/a.zip"}}}});
  json payload;
  for (auto& [name, p] : sink.events())
    if (name == "grabber:changed") payload = p;
  ASSERT_EQ(payload["packageIds"].size(), 2u) << payload.dump();

  const json all = ok("grabber_list", json::object());
  json fresh_packages = json::array(), fresh_links = json::array();
  for (auto& p : all["packages"])
    if (std::find(payload["packageIds"].begin(), payload["packageIds"].end(), p["id"]) !=
        payload["packageIds"].end())
      fresh_packages.push_back(p);
  for (auto& l : all["links"])
    if (l["url"] != "https://h.example/old.zip") fresh_links.push_back(l);
  ASSERT_EQ(fresh_links.size(), 3u);
  const json rows = ok("grabber_list_by_ids",
                       {{"packageIds", payload["packageIds"]}, {"linkIds", payload["linkIds"]}});
  // The same rows as the whole list writes them, views filled, and nothing of the older paste.
  EXPECT_EQ(rows, (json{{"packages", fresh_packages}, {"links", fresh_links}}));
  EXPECT_EQ(std::count_if(rows["links"].begin(), rows["links"].end(),
                          [&](const json& l) { return l["viewIds"] == json::array({view_id}); }),
            1);

  // Unknown ids, a link named twice and a link named beside its package: each existing row once.
  const std::string old_id = all["links"][0]["id"];
  const json mixed =
      ok("grabber_list_by_ids", {{"packageIds", {"nope", all["links"][0]["packageId"]}},
                                 {"linkIds", {old_id, old_id, "gone"}}});
  EXPECT_EQ(mixed["packages"], json::array({all["packages"][0]}));
  EXPECT_EQ(mixed["links"], json::array({all["links"][0]}));
}
