/*
 * Feeds a dispatcher with a table of small lambdas: each call goes in as a command name and a JSON
 * text, and the answer is compared as the exact envelope text. In the fixture a task runs on the
 * spot, so an answer can be read as soon as dispatch returns. The concurrency test puts a real
 * Runtime there instead, and so collects its answers under a mutex and waits for them. State is
 * registered on the app handle, not in the table, which lets a test call the same commands with
 * and without it.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/runtime.hpp"

namespace ovik::app {

// The state the commands ask for. Its name comes back in the `middle` field of echo_get, which
// proves that the registered object reached the lambda.
struct FakeEngine {
  std::string name = "engine";
};

struct Link {
  std::string url;
  std::optional<std::string> name;
  // The default does not make the key optional: an object with only `url` is refused with "missing
  // field `start`". Only the std::optional field may be left out.
  bool start = false;
};
struct Out {  // declared out of alphabetical order on purpose
  std::string zeta;
  int64_t alpha = 0;
  std::optional<std::string> middle;
};

template <>
struct Record<Link> {
  static constexpr std::string_view name = "Link";
  // The order here is also the order of values when a record comes as an array: ["v","n",false]
  // fills url, name and start. An array of two values is refused, as the tuple has three entries.
  static constexpr auto fields = std::make_tuple(
      field("url", &Link::url), field("name", &Link::name), field("start", &Link::start));
};
template <>
struct Record<Out> {
  static constexpr std::string_view name = "Out";
  // Output follows this tuple, so zeta is written before alpha; a writer that sorted its keys
  // would fail the echo_get case.
  static constexpr auto fields = std::make_tuple(
      field("zeta", &Out::zeta), field("alpha", &Out::alpha), field("middle", &Out::middle));
};

namespace {

// Builds a new table on every call, so a test can add a command of its own without changing
// another test's. The key lists name just the JSON arguments; Managed and App parameters are
// supplied from the app and have no key.
std::shared_ptr<CommandTable> test_table() {
  auto t = std::make_shared<CommandTable>();
  t->add("echo_get", Runs::Main, {"id"}, [](Managed<FakeEngine> e, std::string id) -> Result<Out> {
    return Out{id, 7, e->name};
  });
  t->add("fails", Runs::Main, {},
         [](Managed<FakeEngine>) -> Result<int64_t> { return fail(AppError::not_found()); });
  // A Status holds no value, so success is answered as null.
  t->add("nothing", Runs::Main, {}, [](Managed<FakeEngine>) -> Status { return {}; });
  // Returns a plain string with no Result around it. The text shows both arguments after parsing:
  // two ids and priority -2 give "2:-2".
  t->add("set_priority", Runs::Main, {"ids", "priority"},
         [](Managed<FakeEngine>, std::vector<std::string> ids, int64_t p) {
           return fmt::format("{}:{}", ids.size(), p);
         });
  t->add("delete", Runs::Main, {"ids", "deleteFiles"},
         [](Managed<FakeEngine>, std::vector<std::string>, bool del) { return del; });
  // Flattens each link to url|name|start, with "-" for an absent name, so one string shows how the
  // record was read: {"url":"u","start":true} gives "u|-|1".
  t->add("add_links", Runs::Main, {"links", "startNow"},
         [](Managed<FakeEngine>, std::vector<Link> links, bool) {
           std::vector<std::string> out;
           for (auto& l : links)
             out.push_back(l.url + "|" + l.name.value_or("-") + "|" + (l.start ? "1" : "0"));
           return out;
         });
  t->add("rules_list", Runs::Main, {"kind"},
         [](Managed<FakeEngine>, std::optional<std::string> kind) { return kind.value_or("all"); });
  // Takes no engine, so it has to work before one is registered.
  t->add("rule_test", Runs::Main, {"url"}, [](std::string url) { return url; });
  t->add("window_op", Runs::Main, {}, [](App app) { return app.handle != nullptr; });
  return t;
}

struct Fixture {
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<CommandTable> table = test_table();
  // Declared after `table` because members are initialised in declaration order and this one uses
  // it. The function given here runs a task at once on the calling thread.
  Dispatcher dispatcher{table, [](std::function<void()> f) { f(); }};

  // The callback writes to a local by reference, which holds only while the answer comes before
  // dispatch returns. A call that was never answered would give an empty text.
  std::string call(const std::string& name, const std::string& args) {
    std::string out;
    dispatcher.dispatch(Call{name, args, app, [&](Answer a) { out = a.envelope(); }});
    return out;
  }
};

// Number limits are among the cases: 9223372036854775807 fits an int64_t and passes, one more is
// refused as an integer out of range, and 1e2 is refused as floating point although it is whole.
// Text that is not JSON gets the same answer as an object without keys.
TEST(Dispatcher, AnswersInThreeShapes) {
  Fixture f;
  // Has to come before the calls: without an engine, echo_get would answer with the missing state
  // and not with its argument errors.
  f.app->state().manage(std::make_shared<FakeEngine>());
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  } cases[] = {
      // results, records in declared field order, null for a command without a result
      {"echo_get", R"({"id":"a","extra":1})", R"({"ok":{"zeta":"a","alpha":7,"middle":"engine"}})"},
      {"nothing", "", R"({"ok":null})"},
      {"fails", "{}", R"({"err":{"code":"not_found","message":"Not found."}})"},
      {"set_priority", R"({"ids":["a","b"],"priority":-2})", R"({"ok":"2:-2"})"},
      {"set_priority", R"({"ids":[],"priority":9223372036854775807})",
       R"({"ok":"0:9223372036854775807"})"},
      // optional keys: missing and null both mean absent
      {"rules_list", "{}", R"({"ok":"all"})"},
      {"rules_list", R"({"kind":null})", R"({"ok":"all"})"},
      {"rules_list", R"({"kind":"view"})", R"({"ok":"view"})"},
      // records as objects or as arrays of their exact length
      {"add_links",
       R"({"links":[{"url":"u","start":true},["v","n",false],["w",null,true]],"startNow":true})",
       R"({"ok":["u|-|1","v|n|0","w|-|1"]})"},
      // machinery failures are bare texts
      {"echo_get", "{}",
       R"({"err":"invalid args `id` for command `echo_get`: command echo_get missing required key id"})"},
      {"echo_get", "not json",
       R"({"err":"invalid args `id` for command `echo_get`: command echo_get missing required key id"})"},
      {"echo_get", R"({"id":null})",
       R"({"err":"invalid args `id` for command `echo_get`: invalid type: null, expected a string"})"},
      {"delete", R"({"ids":["x"],"deleteFiles":"true"})",
       R"({"err":"invalid args `deleteFiles` for command `delete`: invalid type: string \"true\", expected a boolean"})"},
      {"set_priority", R"({"ids":[],"priority":1.5})",
       R"({"err":"invalid args `priority` for command `set_priority`: invalid type: floating point `1.5`, expected i64"})"},
      {"set_priority", R"({"ids":[],"priority":1e2})",
       R"({"err":"invalid args `priority` for command `set_priority`: invalid type: floating point `100.0`, expected i64"})"},
      {"set_priority", R"({"ids":[],"priority":9223372036854775808})",
       R"({"err":"invalid args `priority` for command `set_priority`: invalid value: integer `9223372036854775808`, expected i64"})"},
      // only the first bad argument in parameter order is reported
      {"set_priority", R"({"priority":"x","ids":5})",
       R"({"err":"invalid args `ids` for command `set_priority`: invalid type: integer `5`, expected a sequence"})"},
      // duplicate keys, at the top and inside a record
      {"echo_get", R"({"id":"a","id":"b"})",
       R"({"err":"invalid args `id` for command `echo_get`: duplicate field `id`"})"},
      {"add_links", R"({"links":[{"url":"u","url":"v","start":true}],"startNow":true})",
       R"({"err":"invalid args `links` for command `add_links`: duplicate field `url`"})"},
      // arrays of the wrong length and missing record fields
      {"add_links", R"({"links":[["u",null]],"startNow":true})",
       R"({"err":"invalid args `links` for command `add_links`: invalid length 2, expected struct Link with 3 elements"})"},
      {"add_links", R"({"links":[{"url":"u"}],"startNow":true})",
       R"({"err":"invalid args `links` for command `add_links`: missing field `start`"})"},
      {"add_links", R"({"links":[{"url":3,"start":true}],"startNow":true})",
       R"x({"err":"invalid args `links` for command `add_links`: invalid type: integer `3`, expected a string (field `url`)"})x"},
      // the name is matched exactly
      {"Echo_get", R"({"id":"a"})", R"({"err":"Command Echo_get not found"})"},
      {"echo_get ", R"({"id":"a"})", R"({"err":"Command echo_get  not found"})"},
  };
  // One fixture serves all cases, which works because none of these commands changes the engine or
  // the table.
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(c.name, c.args), c.answer) << c.name << " " << c.args;
  }
}

TEST(Dispatcher, StateIsRequiredOnlyByCommandsThatTakeIt) {
  Fixture f;
  // The id is a number and so wrong as well; that the answer speaks of the state shows which check
  // comes first.
  EXPECT_EQ(f.call("echo_get", R"({"id":1})"),
            R"({"err":"state not registered for parameter `engine` of command `echo_get`"})")
      << "missing state is reported before any argument";
  EXPECT_EQ(f.call("rule_test", R"({"url":"u"})"), R"({"ok":"u"})");
  EXPECT_EQ(f.call("window_op", ""), R"({"ok":true})");
  // The same dispatcher finds the engine now, so state is looked up at each call and not when the
  // table is built.
  f.app->state().manage(std::make_shared<FakeEngine>());
  EXPECT_EQ(f.call("echo_get", R"({"id":"x"})"),
            R"({"ok":{"zeta":"x","alpha":7,"middle":"engine"}})");
}

// Where dispatch answers an unknown name with "not found", invoke_handler returns false and leaves
// the callback alone, so that its caller can still handle the call.
TEST(Dispatcher, UnknownNameIsLeftToTheShell) {
  Fixture f;
  bool answered = false;
  Call c{"download_list", "", f.app, [&](Answer) { answered = true; }};
  EXPECT_FALSE(f.dispatcher.invoke_handler(c));
  EXPECT_FALSE(answered);
}

TEST(Dispatcher, TaskDoesNotHoldUpMainThreadCommands) {
  auto app = std::make_shared<AppHandle>();
  app->state().manage(std::make_shared<FakeEngine>());
  std::promise<void> release;
  // A shared_future can be copied, so the lambda that captures it can be copied too.
  std::shared_future<void> released = release.get_future().share();
  auto table = test_table();
  table->add("slow_probe", Runs::Task, {"url"}, [released](Managed<FakeEngine>, std::string url) {
    released.wait();
    return url;
  });
  Runtime runtime(2);
  // Tasks go to the runtime's threads here. The lambda refers to `runtime`, which is therefore
  // declared before the dispatcher.
  Dispatcher d(table, [&](std::function<void()> f) { runtime.spawn(std::move(f)); });

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](std::string tag) {
    return [&, tag](Answer a) {
      // The two answers may come on different threads, so the lock guards `order`.
      std::lock_guard lock(mu);
      order.push_back(tag + a.envelope());
      cv.notify_all();
    };
  };
  Call slow{"slow_probe", R"({"url":"http://slow"})", app, record("slow")};
  ASSERT_TRUE(d.invoke_handler(slow));  // returns once the task is started
  d.dispatch(Call{"rules_list", "{}", app, record("list")});
  // Released only after the list call has returned. Until then the slow task cannot answer, so the
  // order checked below does not depend on timing.
  release.set_value();
  std::unique_lock lock(mu);
  // The predicate also covers answers that came before the wait began, and the time limit turns a
  // lost answer into a failure.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 2; }));
  EXPECT_EQ(order[0], R"(list{"ok":"all"})");
  EXPECT_EQ(order[1], R"(slow{"ok":"http://slow"})");
}

}  // namespace
}  // namespace ovik::app
