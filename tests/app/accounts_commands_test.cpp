// The account_save command as the page calls it: every form of the account input the screen may
// send, and where the body runs.
#include <gtest/gtest.h>

#include "downloads_fixture.hpp"

namespace ovik::app::test {
namespace {

using nlohmann::json;

class AccountCommands : public CommandsTest {};

// What may be left out is left out: the command answers the list, or the save's own sentence,
// never the argument reader's refusal.
TEST_F(AccountCommands, TheSaveTakesEveryFormTheInputMayArriveIn) {
  const struct {
    json input;
    std::string host;  // the saved account's host; "" when the save's sentence is expected
    std::string sentence;
  } cases[] = {
      {{{"host", "a.example.com"}, {"authKind", "basic"}, {"username", "ann"}, {"password", "pw"}},
       "a.example.com",
       ""},  // no `enabled`: on
      {{{"host", "b.example.com"}, {"authKind", "cookies"}, {"cookies", "sid=1"}},
       "b.example.com",
       ""},  // no `username`
      {{nullptr, "c.example.com", "cookies", "", nullptr, "sid=2"}, "c.example.com", ""},
      {json::array({"", "d.example.com", "basic"}), "", "Type the user name (no colons)."},
      {{{"host", "e.example.com"}, {"authKind", "cookies"}, {"id", nullptr}, {"checkUrl", nullptr}},
       "",
       "Paste the cookies, or send them from the browser extension."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const json r = call("account_save", {{"input", c.input}});
    if (c.sentence.empty()) {
      ASSERT_TRUE(r.contains("ok")) << r.dump();
      bool found = false;
      for (const auto& a : r["ok"])
        if (a["host"] == c.host) found = a["enabled"] == true;
      EXPECT_TRUE(found) << r.dump();
    } else {
      ASSERT_TRUE(r.contains("err")) << r.dump();
      EXPECT_EQ(r["err"], json({{"code", "other"}, {"message", c.sentence}}));
    }
  }
}

TEST_F(AccountCommands, AnInputThatCannotBeReadIsRefusedNamingTheArgument) {
  const struct {
    json args;
    std::string piece;
  } cases[] = {
      {{{"input", {{"authKind", "basic"}}}}, "missing field `host`"},
      {{{"input", {{"host", "a.example.com"}}}}, "missing field `authKind`"},
      {{{"input", json::array({nullptr, "a.example.com"})}}, "invalid length 2"},
      {{{"input", {{"host", 7}, {"authKind", "basic"}}}}, "string"},
      {json::object(), "missing required key input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json r = call("account_save", c.args);
    ASSERT_TRUE(r.contains("err") && r["err"].is_string()) << r.dump();
    const std::string text = r["err"];
    EXPECT_TRUE(text.starts_with("invalid args `input` for command `account_save`: ")) << text;
    EXPECT_NE(text.find(c.piece), std::string::npos) << text;
  }
  // A key given twice is the reader's refusal too.
  std::string out;
  dispatcher.dispatch(Call{"account_save",
                           R"({"input":{"host":"a.example.com","host":"b.example.com",)"
                           R"("authKind":"basic"}})",
                           app, [&](Answer a) { out = a.envelope(); }});
  EXPECT_NE(out.find("duplicate field `host`"), std::string::npos) << out;
  EXPECT_EQ(ok("accounts_list", json::object()), json::array());
}

// A pasted list may be long: reading it never holds up the thread that calls (the window's).
TEST_F(AccountCommands, TheSaveRunsOnThePoolAndAnswersFromThere) {
  std::vector<std::function<void()>> pool;
  Dispatcher queued{table, [&](std::function<void()> f) { pool.push_back(std::move(f)); },
                    [&](std::function<void()> f) { pool.push_back(std::move(f)); }};
  std::optional<std::string> answer;
  const json input = {{"host", "example.com"}, {"authKind", "cookies"}, {"cookies", "sid=1"}};
  queued.dispatch(Call{"account_save", json{{"input", input}}.dump(), app,
                       [&](Answer a) { answer = a.envelope(); }});
  EXPECT_EQ(answer, std::nullopt) << "answered on the calling thread";
  ASSERT_EQ(pool.size(), 1u);
  pool[0]();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["ok"][0]["host"], "example.com");
}

}  // namespace
}  // namespace ovik::app::test
