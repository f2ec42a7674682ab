// The settings, limits, category and account commands through the real command table: every
// check sentence, the normalisers, what a refused patch leaves alone and the order of writes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/downloads.hpp"
#include "app/commands/settings.hpp"
#include "downloads_fixture.hpp"
#include "store/settings.hpp"

namespace ovik::app::test {
namespace {

using nlohmann::json;

class SettingsCommands : public CommandsTest {
 protected:
  // settings() expects success and gives the value itself, while save() gives the whole answer, so
  // a test can look at either "ok" or "err".
  json settings() { return ok("settings_get", json::object()); }
  json save(const json& patch) { return call("settings_save", {{"patch", patch}}); }
  // Writes JSON text straight into the store, past the checks of settings_save, to plant values
  // the command would refuse.
  void store_raw(std::string_view key, std::string_view value_json) {
    ASSERT_TRUE(set_setting(*store.db, key, value_json));
  }
  // Shows whether rows were added. A changed value in an existing row leaves the count as it is,
  // so the tests compare settings() as well.
  int64_t setting_rows() { return count("SELECT COUNT(*) FROM settings"); }
  // Runs plain SQL on the store's connection and turns a failure into false, for rows and triggers
  // no command can make.
  bool exec(std::string_view sql) {
    return store.db->with([&](Conn& c) { return c.exec(sql); }).has_value();
  }
};

TEST_F(SettingsCommands, FreshStoreAnswersTheDefaultsInFieldOrder) {
  json s = settings();
  json types = s["fileTypes"];
  EXPECT_FALSE(types.empty()) << "the store seeds the browser's file types";
  // The seeded list is checked only for not being empty and then taken out, so the remaining
  // fields can be compared exactly: a field too many fails as surely as one missing.
  s.erase("fileTypes");
  const json expected = json::parse(R"({"connectionsPerDownload":8,"showProgressDialog":true,
    "showCompleteDialog":true,"theme":"system","userAgent":"","clipboardWatch":false,
    "autoExtract":true,"grabberAutoConfirm":false,"grabberAutoStart":true,"notifyOnFinish":true,
    "deleteArchiveAfterExtract":false,"extractIntoSubfolder":true,"closeToTray":true,
    "autoUpdateCheck":true,"siteExceptions":[],"serverLimits":[]})");
  EXPECT_EQ(s, expected);
  // json sorts its keys, so the comparison above can't see the order of the fields. The raw
  // envelope can: the first field has to stand before the last.
  std::string raw;
  dispatcher.dispatch(Call{"settings_get", "{}", app, [&](Answer a) { raw = a.envelope(); }});
  EXPECT_LT(raw.find("connectionsPerDownload"), raw.find("serverLimits"));
  EXPECT_EQ(ok("notify_settings", json::object()), true);
}

TEST_F(SettingsCommands, StoredValuesAreReadByType) {
  // A value of the wrong type reads as the default: 2.5, a quoted "12" and a number too large for
  // 64 bits all give 8, and 1 isn't taken for true. A value of the right type comes back as
  // stored, without the checks a save makes, which is why -3 and " Dark " survive.
  const struct {
    const char* key;
    const char* stored;
    const char* field;
    json read;
  } cases[] = {
      {"connections_per_download", "2.5", "connectionsPerDownload", 8},
      {"connections_per_download", "-3", "connectionsPerDownload", -3},
      {"connections_per_download", "99999999999999999999", "connectionsPerDownload", 8},
      {"connections_per_download", "\"12\"", "connectionsPerDownload", 8},
      {"show_complete_dialog", "\"normal\"", "showCompleteDialog", true},
      {"clipboard_watch", "1", "clipboardWatch", false},
      {"theme", "5", "theme", "system"},
      {"theme", "\" Dark \"", "theme", " Dark "},
  };
  for (const auto& c : cases) {
    store_raw(c.key, c.stored);
    EXPECT_EQ(settings()[c.field], c.read) << c.key << " = " << c.stored;
  }
}

TEST_F(SettingsCommands, RefusedPatchWritesNothing) {
  std::string accents;
  // Each é takes two bytes in UTF-8, so 201 of them make 402 bytes. The limit of 400 counts bytes,
  // and this text is refused although it has far fewer than 400 letters.
  for (int i = 0; i < 201; ++i) accents += "é";
  // Messages quote the value after it was normalised: " a_b " is named as "a_b" and
  // Mirror.Example.com in lower case. The theme gets no such help, so "Dark" and "dark " are both
  // unknown. A line break at the end of the user agent is refused, while spaces around it are
  // trimmed.
  const struct {
    json patch;
    std::string message;
  } cases[] = {
      {{{"connectionsPerDownload", 0}}, "Connections per download must be between 1 and 32."},
      {{{"connectionsPerDownload", 33}}, "Connections per download must be between 1 and 32."},
      {{{"theme", "Dark"}}, "Unknown theme."},
      {{{"theme", "dark "}}, "Unknown theme."},
      {{{"userAgent", std::string(401, 'a')}},
       "The user agent must be one line, up to 400 characters."},
      {{{"userAgent", accents}}, "The user agent must be one line, up to 400 characters."},
      {{{"userAgent", "Agent/1.0\n"}}, "The user agent must be one line, up to 400 characters."},
      {{{"fileTypes", {"zip", "tar.gz"}}}, "\"tar.gz\" isn't a valid file type."},
      {{{"fileTypes", {" a_b "}}}, "\"a_b\" isn't a valid file type."},
      {{{"fileTypes", {"abcdefghijk"}}}, "\"abcdefghijk\" isn't a valid file type."},
      {{{"siteExceptions", {"intranet"}}}, "\"intranet\" isn't a valid site."},
      {{{"siteExceptions", {"*."}}}, "\"*.\" isn't a valid site."},
      {{{"siteExceptions", {"my_host.example"}}}, "\"my_host.example\" isn't a valid site."},
      {{{"serverLimits", {{{"host", " bad host "}, {"maxConnections", 2}}}}},
       "\"bad host\" isn't a valid server."},
      {{{"serverLimits", {{{"host", "Mirror.Example.com"}, {"maxConnections", 0}}}}},
       "Connections for mirror.example.com must be between 1 and 32."},
  };
  // Taken once before the loop. Since no case may write anything, the same two values hold for
  // every case.
  const json before = settings();
  const int64_t rows = setting_rows();
  for (const auto& c : cases) {
    json patch = c.patch;
    patch["closeToTray"] = false;  // a valid change beside the refused one
    patch["showProgressDialog"] = false;
    const json r = save(patch);
    ASSERT_TRUE(r.contains("err")) << patch.dump();
    EXPECT_EQ(r["err"]["code"], "other");
    EXPECT_EQ(r["err"]["message"], c.message) << patch.dump();
    // Both switches added to the patch are true by default, so writing either of them would show
    // here as false. All checks must therefore pass before the first write.
    EXPECT_EQ(settings(), before) << patch.dump();
    EXPECT_EQ(setting_rows(), rows);
  }
}

TEST_F(SettingsCommands, LimitsOfEachCheckAreAccepted) {
  std::string accents;
  // 200 times two bytes is exactly 400, the longest user agent accepted.
  for (int i = 0; i < 200; ++i) accents += "é";
  // Each patch holds a single key, so begin() below is that key and its value, and the answer must
  // give the value back unchanged.
  for (const json& patch :
       {json{{"connectionsPerDownload", 1}}, json{{"connectionsPerDownload", 32}},
        json{{"userAgent", std::string(400, 'a')}}, json{{"userAgent", accents}},
        json{{"theme", "dark"}}}) {
    const json r = save(patch);
    ASSERT_TRUE(r.contains("ok")) << patch.dump() << r.dump();
    EXPECT_EQ(r["ok"][patch.begin().key()], patch.begin().value());
  }
}

TEST_F(SettingsCommands, ListsAreNormalisedAndReplacedWhole) {
  json r = ok("settings_save", {{"patch",
                                 {{"fileTypes", {".ZIP", "zip", "  ", "Mp4"}},
                                  {"siteExceptions",
                                   {"HTTPS://Bank.Example.COM/login", "localhost", "*.Shop.example",
                                    "files.example.com:8080"}}}}});
  EXPECT_EQ(r["fileTypes"], json({"mp4", "zip"}));
  EXPECT_EQ(r["siteExceptions"],
            json({"*.shop.example", "bank.example.com", "files.example.com:8080", "localhost"}));

  // One list alone keeps the other; an empty list removes its kind.
  r = ok("settings_save", {{"patch", {{"siteExceptions", {"a.example"}}}}});
  EXPECT_EQ(r["fileTypes"], json({"mp4", "zip"}));
  EXPECT_EQ(r["siteExceptions"], json({"a.example"}));
  // An empty list is a value and clears its kind, while a list missing from the patch is left
  // alone.
  r = ok("settings_save", {{"patch", {{"fileTypes", json::array()}}}});
  EXPECT_EQ(r["fileTypes"], json::array());
  EXPECT_EQ(r["siteExceptions"], json({"a.example"}));
  // Disabled rows are gone once a list is saved: every rule is rewritten as enabled.
  ASSERT_TRUE(
      exec("INSERT INTO catch_rules (id, kind, pattern, enabled, created_at, updated_at) "
           "VALUES ('x', 'file_type', 'iso', 0, 0, 0)"));
  // Only the sites are in this patch, yet the disabled file type goes too: saving either list
  // rewrites the rules of both kinds.
  ok("settings_save", {{"patch", {{"siteExceptions", {"b.example"}}}}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM catch_rules WHERE enabled = 0"), 0);
}

TEST_F(SettingsCommands, ServerLimitsSkipBlankHostsAndTheLaterOfTwoWins) {
  // The blank host comes with 0 connections, which would be refused for a named host, so blank
  // entries are skipped before the range is checked. The other two both normalise to
  // mirror.example.org, and the later limit of 2 replaces 4. The last entry also shows that a
  // limit may be given as an array of host and number.
  json r =
      ok("settings_save", {{"patch",
                            {{"serverLimits",
                              {{{"host", "  "}, {"maxConnections", 0}},
                               {{"host", "HTTP://Mirror.example.org/files"}, {"maxConnections", 4}},
                               json::array({"mirror.EXAMPLE.org", 2})}}}}});
  EXPECT_EQ(r["serverLimits"],
            json::parse(R"([{"host":"mirror.example.org","maxConnections":2}])"));
  r = ok("settings_save", {{"patch", {{"serverLimits", json::array()}}}});
  EXPECT_EQ(r["serverLimits"], json::array());
}

TEST_F(SettingsCommands, BlankUserAgentIsStoredEmptyAndGivesNoCustomAgent) {
  EXPECT_EQ(ok("settings_save", {{"patch", {{"userAgent", "  Agent/2  "}}}})["userAgent"],
            "Agent/2");
  EXPECT_EQ(custom_user_agent(*store.db), "Agent/2");
  // Blanks alone trim down to an empty text, which is stored as such. custom_user_agent then
  // answers nullopt and not "", so a caller can tell that no agent was set.
  EXPECT_EQ(ok("settings_save", {{"patch", {{"userAgent", " \t "}}}})["userAgent"], "");
  EXPECT_EQ(custom_user_agent(*store.db), std::nullopt);
}

TEST_F(SettingsCommands, PatchDecodesByKeyOrAsAnArrayOfSeventeen) {
  const int64_t rows = setting_rows();
  const json before = settings();
  EXPECT_EQ(ok("settings_save", {{"patch", json::object()}}), before) << "an empty patch";
  // Unknown keys are ignored, and null means the same as leaving the key out, so neither is an
  // error or a write.
  EXPECT_EQ(ok("settings_save", {{"patch", {{"unknownKey", 1}, {"theme", nullptr}}}}), before);
  EXPECT_EQ(setting_rows(), rows) << "nothing written";

  // In the array form the position stands for the field and null leaves it alone. Index 3 is the
  // theme.
  json as_array = json::array();
  for (int i = 0; i < 17; ++i) as_array.push_back(nullptr);
  as_array[3] = "light";
  EXPECT_EQ(ok("settings_save", {{"patch", as_array}})["theme"], "light");
  // Sixteen entries are left. A short array is refused as a whole, since its values could no
  // longer be matched to fields.
  as_array.erase(as_array.begin());
  // The argument does not decode: the call is refused with a bare text.
  EXPECT_TRUE(call("settings_save", {{"patch", as_array}})["err"].is_string());
  // A fraction fails in decoding and gives a bare text. A whole number out of range, such as 33,
  // decodes and is refused by the check with code "other".
  EXPECT_TRUE(
      call("settings_save", {{"patch", {{"connectionsPerDownload", 2.5}}}})["err"].is_string());
  // A limit without maxConnections doesn't decode: no default is put in for it.
  EXPECT_TRUE(
      call("settings_save", {{"patch", {{"serverLimits", {{{"host", "a.example"}}}}}}})["err"]
          .is_string());
}

TEST_F(SettingsCommands, WritesGoInOrderAndAFailedWriteKeepsWhatCameBefore) {
  // The store refuses one key; every key written before it stays, none after it is written.
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_tray BEFORE INSERT ON settings WHEN NEW.key = 'close_to_tray' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Every value here passes the checks, so the failure comes from the store while writing. The
  // order in this patch has no effect, because the command writes in an order of its own:
  // connections, theme and clipboard before close_to_tray, the rest after it.
  const json r = save({{"connectionsPerDownload", 4},
                       {"theme", "dark"},
                       {"clipboardWatch", true},
                       {"closeToTray", false},
                       {"autoUpdateCheck", false},
                       {"userAgent", "A/1"},
                       {"fileTypes", {"iso"}},
                       {"serverLimits", {{{"host", "a.example"}, {"maxConnections", 2}}}}});
  ASSERT_TRUE(r.contains("err"));
  // Code "db" tells a failed write from a refused value, which has code "other".
  EXPECT_EQ(r["err"]["code"], "db");
  ASSERT_TRUE(exec("DROP TRIGGER refuse_tray"));
  const json s = settings();
  EXPECT_EQ(s["connectionsPerDownload"], 4);
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["clipboardWatch"], true);
  // From here on the values are still the defaults: the refused key itself and everything due
  // after it. Nothing rolls back the three settings above, so a failed save can leave part of a
  // patch in place.
  EXPECT_EQ(s["closeToTray"], true);
  EXPECT_EQ(s["autoUpdateCheck"], true);
  EXPECT_EQ(s["userAgent"], "");
  EXPECT_NE(s["fileTypes"], json({"iso"}));
  EXPECT_EQ(s["serverLimits"], json::array());
}

TEST_F(SettingsCommands, AutoConfirmHookRunsOnlyWhenSwitchedOn) {
  int armed = 0;
  // The function is called directly, which lets the test hand in a hook of its own and count its
  // calls.
  const SettingsHooks hooks{.auto_confirm_armed = [&] { ++armed; }};
  SettingsPatch patch;
  patch.grabber_auto_confirm = false;
  ASSERT_TRUE(settings_save(*store.db, patch, hooks));
  EXPECT_EQ(armed, 0);
  // The same patch with the switch on. The hook answers to the value saved: false leaves the count
  // at 0, true brings it to 1.
  patch.grabber_auto_confirm = true;
  ASSERT_TRUE(settings_save(*store.db, patch, hooks));
  EXPECT_EQ(armed, 1);
}

TEST_F(SettingsCommands, CategoriesAreCheckedAndAnswerTheWholeList) {
  const std::string dir = folder("books").string();
  // The name is trimmed and the types go through the same clean-up as in the settings: " .EPUB "
  // and "epub" become one, and the empty one is dropped.
  json list = ok("category_create", {{"input",
                                      {{"name", "  Books "},
                                       {"fileTypes", {" .EPUB ", "epub", "", "mobi"}},
                                       {"defaultDir", dir}}}});
  const auto books =
      std::find_if(list.begin(), list.end(), [](const json& c) { return c["name"] == "Books"; });
  ASSERT_NE(books, list.end());
  EXPECT_EQ((*books)["fileTypes"], json({"epub", "mobi"}));
  EXPECT_EQ((*books)["isBuiltin"], false);
  // Copied out now, because the list is assigned again further down and the iterator into it would
  // no longer be valid.
  const json books_id = (*books)["id"];

  // Each input has one thing wrong, so its message shows which check refused it. The last one
  // differs from the existing "Books" only in its capital: names are compared without regard to
  // case.
  const struct {
    json input;
    std::string message;
  } refused[] = {
      {{{"name", " "}, {"fileTypes", json::array()}, {"defaultDir", dir}},
       "Give the category a name (up to 40 characters)."},
      {{{"name", std::string(41, 'n')}, {"fileTypes", json::array()}, {"defaultDir", dir}},
       "Give the category a name (up to 40 characters)."},
      {{{"name", "Audio books"}, {"fileTypes", json::array()}, {"defaultDir", "  "}},
       "Choose a folder for this category."},
      {{{"name", "Audio books"}, {"fileTypes", {"mp3!"}}, {"defaultDir", dir}},
       "\"mp3!\" isn't a valid file type."},
      {{{"name", "books"}, {"fileTypes", json::array()}, {"defaultDir", dir}},
       "There's already a category called \"books\"."},
  };
  for (const auto& c : refused)
    EXPECT_EQ(err("category_create", {{"input", c.input}})["message"], c.message);
  // 40 letters are the longest name accepted, one fewer than the refused name above.
  EXPECT_TRUE(
      ok("category_create",
         {{"input",
           {{"name", std::string(40, 'n')}, {"fileTypes", json::array()}, {"defaultDir", dir}}}})
          .is_array());

  // Built-in categories may be renamed and retyped but never deleted.
  const json builtin =
      *std::find_if(list.begin(), list.end(), [](const json& c) { return c["isBuiltin"] == true; });
  list = ok("category_update",
            {{"id", builtin["id"]},
             {"input", {{"name", "Renamed"}, {"fileTypes", {"X1"}}, {"defaultDir", dir}}}});
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const json& c) {
    return c["name"] == "Renamed" && c["fileTypes"] == json({"x1"});
  }));
  // Renaming didn't change what the category is: it still counts as built in and can't be deleted.
  EXPECT_EQ(err("category_delete", {{"id", builtin["id"]}})["message"],
            "Built-in categories can't be deleted. You can change their folder and file types.");
  EXPECT_EQ(err("category_delete", {{"id", "nope"}})["code"], "not_found");
  // Updating an unknown id is no error, unlike deleting one. It answers the list and creates
  // nothing, which the search for "Ghost" below confirms.
  EXPECT_TRUE(
      ok("category_update",
         {{"id", "nope"},
          {"input", {{"name", "Ghost"}, {"fileTypes", json::array()}, {"defaultDir", dir}}}})
          .is_array());
  list = ok("category_delete", {{"id", books_id}});
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const json& c) {
    return c["name"] == "Books" || c["name"] == "Ghost";
  }));
  // The list a change answers is the same one category_list gives, so a caller needs no second
  // request.
  EXPECT_EQ(ok("category_list", json::object()), list);
}

}  // namespace
}  // namespace ovik::app::test
