/*
 * Starts and ends the app in temporary folders and checks what it opens, refuses and leaves
 * behind. An environment made from a map picks the folders, the pipe and the switches; setup_app
 * then opens the store, starts the background threads and puts the Engine into the app's state,
 * which stays without one when start-up fails. Trouble with the store goes through StoreStartup:
 * its callbacks show or ask something, and its told flag reports whether the person already knows.
 * stop_background_work ends the threads, and finish_app also brings the store file up to date.
 * Several tests compare file bytes to show that a store was left alone.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/event_sink.hpp"
#include "bridge/native_reg.hpp"
#include "bridge/pipe_peer.hpp"
#include "engine/engine.hpp"
#include "grabber/grabber.hpp"
#include "remote/pairing.hpp"
#include "remote/relay.hpp"
#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/settings.hpp"
#include "support/account_fixture.hpp"
#include "support/failing_starts.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"
#include "support/wait_until.hpp"

namespace ovik::app {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The lookup keeps its own copy of the map, so it can outlive the argument. A missing name gives
// nullopt and a name set to "" gives an empty text; the switch against registration depends on
// that difference.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An environment whose data and download folders are `dir`, with no host registration and the
// pipe server in the test's own place.
platform::EnvLookup app_env_in(const fs::path& dir, const test::PipeEnv& pipe) {
  return env_of({{"DOWNLOADER_DATA_DIR", dir.string()},
                 {"DOWNLOADER_DOWNLOADS_DIR", dir.string()},
                 {"DOWNLOADER_NO_REGISTER", ""},
                 {"XDG_RUNTIME_DIR", pipe.dir().string()},
                 {"DOWNLOADER_IPC_NAME", pipe::pipe_name(pipe.env())}});
}

TEST(Setup, FoldersFromTheEnvironmentOrTheDesktop) {
  TempDir t;
  const fs::path home = t.path() / "home";
  fs::create_directories(home / ".config");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before anything reads it. $HOME in it has to be expanded: "$HOME/Fetched" is expected as
  // Fetched under the test's own home.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";

  // The cases in turn: both folders named outright; neither named, so the data goes under
  // .local/share and the downloads where user-dirs.dirs says; a config folder without that file,
  // which leaves Downloads under home; and a relative XDG_DATA_HOME, which is ignored in favour of
  // the default.
  struct Case {
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path downloads;
  } cases[] = {
      {{{"HOME", home},
        {"DOWNLOADER_DATA_DIR", (t.path() / "a/b/c").string()},
        {"DOWNLOADER_DOWNLOADS_DIR", (t.path() / "not/there").string()}},
       t.path() / "a/b/c",
       t.path() / "not/there"},
      {{{"HOME", home}}, home / ".local/share/com.brunlax.desktop", home / "Fetched"},
      {{{"HOME", home},
        {"XDG_DATA_HOME", (t.path() / "xdg").string()},
        {"XDG_CONFIG_HOME", (t.path() / "nocfg").string()}},
       t.path() / "xdg/com.brunlax.desktop",
       home / "Downloads"},
      {{{"HOME", home}, {"XDG_DATA_HOME", "relative/ignored"}},
       home / ".local/share/com.brunlax.desktop",
       home / "Fetched"},
  };
  for (const auto& c : cases) {
    auto p = settle_startup_paths(env_of(c.env));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->data_dir, c.data);
    EXPECT_EQ(p->download_root, c.downloads);
    EXPECT_TRUE(fs::is_directory(c.data)) << "data folder is created with its parents";
    // Only the first case has a download folder ending in "there", so the check bears on that one
    // alone.
    EXPECT_FALSE(fs::exists(c.downloads) && c.downloads.filename() == "there")
        << "the download root is not created";
  }
}

TEST(Setup, DataFolderThatCannotBeCreatedStopsStartUp) {
  TempDir t;
  // A plain file stands where a parent folder is needed, so "file/sub" can't be created and
  // start-up ends with code "io".
  std::ofstream(t.path() / "file") << "x";
  auto p = settle_startup_paths(env_of({{"DOWNLOADER_DATA_DIR", (t.path() / "file/sub").string()},
                                        {"DOWNLOADER_DOWNLOADS_DIR", t.path().string()}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "io");
}

TEST(Setup, RegistrationIsSkippedWhenTheSwitchIsPresentAtAll) {
  EXPECT_TRUE(should_register_browser_host(env_of({})));
  // Being set is what counts, not the value: an empty text and "0" both turn registration off.
  EXPECT_FALSE(should_register_browser_host(env_of({{"DOWNLOADER_NO_REGISTER", ""}})));
  EXPECT_FALSE(should_register_browser_host(env_of({{"DOWNLOADER_NO_REGISTER", "0"}})));
}

TEST(Setup, OpensTheStoreAndRegistersTheEngineLast) {
  TempDir t;
  test::use_test_data_key();
  auto app = std::make_shared<AppHandle>();
  // nullopt says that nothing can be read yet, which is different from a setting that is off.
  EXPECT_EQ(read_close_to_tray(*app), std::nullopt) << "no Engine yet";
  const fs::path data = t.path() / "new/data";
  test::PipeEnv pipe;
  auto status = setup_app(app, env_of({{"DOWNLOADER_DATA_DIR", data.string()},
                                       {"DOWNLOADER_DOWNLOADS_DIR", (t.path() / "absent").string()},
                                       {"DOWNLOADER_NO_REGISTER", ""},
                                       {"XDG_RUNTIME_DIR", pipe.dir().string()},
                                       {"DOWNLOADER_IPC_NAME", pipe::pipe_name(pipe.env())}}));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(fs::exists(data / "downloads.db"));
  EXPECT_FALSE(fs::exists(t.path() / "absent")) << "the download root is only handed to the store";
  // The Engine in the app's state is the sign of a completed start-up. The tests of failed starts
  // look for its absence.
  auto engine = app->state().get<Engine>();
  ASSERT_TRUE(engine);
  // Remote control is there for its commands, and off until it is switched on.
  ASSERT_TRUE(app->state().get<remote::RemoteControl>());
  EXPECT_EQ(remote::current_remote_status(app->remote_shared(), *engine->db()).state, "off");

  // The window handler's reading of close_to_tray: only a stored boolean false lets it close.
  EXPECT_EQ(read_close_to_tray(*app), true);
  // The stored texts are JSON. The string "no" and the number 0 aren't booleans, so they read as
  // true, just as a store without the setting does.
  for (auto [stored, want] :
       {std::pair{"false", false}, {"\"no\"", true}, {"0", true}, {"true", true}}) {
    ASSERT_TRUE(set_setting(*engine->db(), "close_to_tray", stored));
    EXPECT_EQ(read_close_to_tray(*app), want) << stored;
  }

  // Events raised through the Engine reach the windows.
  struct Window : WindowTarget {
    // Name and payload joined into one text, so a single comparison covers both. A null payload
    // arrives as the word null.
    std::string got;
    void deliver_event(std::string_view name, const std::string& p) override {
      got = std::string(name) + p;
    }
  };
  auto w = std::make_shared<Window>();
  app->windows().add("main", w);
  engine->events().emit("limits:changed", nullptr);
  EXPECT_EQ(w->got, "limits:changednull");
}

TEST(Setup, RefusedLoginsMarkTheirAccountAndBackgroundWorkStopsWithTheApp) {
  TempDir t;
  test::use_test_data_key();
  auto app = std::make_shared<AppHandle>();
  test::PipeEnv pipe;
  auto status = setup_app(app, app_env_in(t.path(), pipe));
  ASSERT_TRUE(status) << status.error().message();
  auto engine = app->state().get<Engine>();
  ASSERT_TRUE(engine);
  test::add_account(*engine->db(), {.id = "acc", .host = "example.com", .username = "ann"});
  struct Window : WindowTarget {
    std::vector<std::string> got;
    void deliver_event(std::string_view name, const std::string&) override {
      got.emplace_back(name);
    }
  };
  auto w = std::make_shared<Window>();
  app->windows().add("main", w);

  // One call has two effects: the account is stored as Invalid and the window hears account:state.
  engine->login_refused("acc");
  auto account = get_site_account(*engine->db(), "acc");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->status, SiteAccountStatus::Invalid);
  EXPECT_EQ(w->got, std::vector<std::string>{"account:state"});

  // The pipe server runs from the start: a caught download reaches the window, probe failure
  // and all, and a page's links arrive in one event.
  {
    // The server listens on its own thread, once that thread has got there.
    test::wait_until([&] { return test::PipeClient(pipe.path()).connected(); });
    // A fresh connection, since the clients made while waiting were only there to find out whether
    // the server listens.
    test::PipeClient client(pipe.path());
    EXPECT_EQ(client.ask(R"({"type":"ping"})"), R"({"ok":true})");
    auto caught = client.ask(R"({"type":"catch_download","url":"http://127.0.0.1:9/a.zip"})");
    ASSERT_TRUE(caught);
    EXPECT_NE(caught->find("\"catchId\""), std::string::npos) << *caught;
    // Lets the tasks in hand finish before the next request, so that whatever they send the window
    // comes ahead of links:incoming in the exact order compared below.
    EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(25)));
    auto links = client.ask(R"({"type":"add_links","links":[{"url":"http://127.0.0.1:9/b.pdf"}]})");
    EXPECT_EQ(links, R"({"accepted":true,"count":1,"ok":true})");

    // Cookies from the browser are a new login for the site: its grabbed links that failed
    // their check wait to be checked again (the checks stay off here, so nothing reaches out).
    Db& db = *engine->db();
    ASSERT_TRUE(set_setting(db, "grabber_check_online", "false"));
    GrabberAddInput grabbed;
    grabbed.text = "https://www.example.com/c.zip";
    ASSERT_TRUE(add_to_grabber(*engine, grabbed));
    const std::string link = list_grabbed_links(db).value().at(0).id;
    // Plants a failed check directly in the database. The link must be Offline beforehand, or its
    // being Unknown after the import would prove nothing.
    ASSERT_TRUE(set_link_check_result(db, link, LinkAvailability::Offline, std::nullopt,
                                      std::nullopt, std::nullopt, std::string("login needed")));
    auto imported = client.ask(
        R"({"type":"account_cookies","url":"https://example.com/","cookies":[{"domain":"example.com","name":"sid","value":"1"}]})");
    EXPECT_EQ(imported, R"({"accepted":true,"count":1,"host":"example.com","ok":true})");
    EXPECT_EQ(list_grabbed_links(db).value().at(0).availability, LinkAvailability::Unknown);
  }
  // Compared as a whole, so an event too many, one missing or two swapped all fail. The first
  // entry is left from the refused login above.
  EXPECT_EQ(w->got,
            (std::vector<std::string>{"account:state", "catch:incoming", "links:incoming",
                                      "grabber:changed", "grabber:changed", "account:imported"}));

  // The account re-check waits a minute on the real clock before its first round; stopping
  // must not wait that out. The pipe server stops with it.
  auto stopped = std::async(std::launch::async, [&] { app->stop_background_work(); });
  // Ten seconds are well under the minute the re-check waits, so a stop that sat the wait out
  // would fail here. The future's destructor still waits for the stopping thread before the test
  // ends.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(test::PipeClient(pipe.path()).connected());
}

TEST(RegistrationFlags, RegisterWinsOverUnregisterAndOnlyExactFlagsCount) {
  TempDir t;
  auto env =
      env_of({{"HOME", (t.path() / "home").string()}, {"DOWNLOADER_DATA_DIR", t.path().string()}});
  // The argv pointers lead into args, which is a copy that lives until the call returns. The
  // result is an exit code when one of the flags was carried out, or nullopt when the program
  // should go on as usual.
  auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return run_registration_flags(static_cast<int>(argv.size()), argv.data(), env);
  };
  const std::string host = (bridge::own_program_path()->parent_path() / "ovik-host").string();
  // The next check needs the host program to be missing beside the test's own program. If it were
  // there, registering would succeed and write files.
  ASSERT_FALSE(fs::exists(host));
  ::testing::internal::CaptureStderr();
  // Registering is tried although the other flag comes first, so the order of the flags doesn't
  // matter. It fails on the missing host with code 1 and must leave no native-messaging folder
  // behind.
  EXPECT_EQ(run({"ovik", "--unregister-browser-host", "--register-browser-host"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), host + " is missing\n");
  EXPECT_FALSE(fs::exists(t.path() / "native-messaging"));

  // A manifest under the test's own home, where unregistering looks for Chromium's copy. The
  // environment passed in keeps the real home out of it.
  const fs::path copy =
      t.path() / "home/.config/chromium/NativeMessagingHosts/com.brunlax.host.json";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy) << "{}";
  EXPECT_EQ(run({"ovik", "--unregister-browser-host"}), 0);
  EXPECT_FALSE(fs::exists(copy));
  // A different capital or an added "=1" makes it another argument. Neither is acted on, and
  // nullopt lets the program start normally.
  EXPECT_EQ(run({"ovik", "--Register-browser-host", "--unregister-browser-host=1"}), std::nullopt);
  EXPECT_EQ(default_data_dir(env), t.path());
}

TEST(Setup, ABackgroundThreadThatCannotStartStopsStartUpAndWhatRanStops) {
  // The first start is the pipe server's; by the third the pipe server and the online checks run.
  for (int nth : {1, 3}) {
    // Adds the number to any failure message, so it is clear which of the two starts was being
    // refused.
    SCOPED_TRACE(nth);
    TempDir t;
    test::use_test_data_key();
    auto app = std::make_shared<AppHandle>();
    test::PipeEnv pipe;
    // Counts the threads whose work has not returned yet.
    auto running = std::make_shared<std::atomic<int>>(0);
    // Wraps the failing starter so that each thread's work counts itself down as it returns.
    ThreadStarter counted = [running,
                             failing = test::failing_start(nth)](std::function<void()> fn) {
      auto thread = failing([running, fn = std::move(fn)] {
        fn();
        --*running;
      });
      // Counted after the start, so a start that throws is left out. A thread that finishes before
      // this line only takes the counter to -1 for a moment, and this brings it back to 0.
      ++*running;
      return thread;
    };
    auto status = setup_app(app, app_env_in(t.path(), pipe), counted);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("Couldn't start a thread: "))
        << status.error().message();
    EXPECT_FALSE(app->state().get<Engine>());
    // The handle still lives, yet nothing of the failed start-up runs on.
    EXPECT_EQ(running->load(), 0);
  }
}

TEST(Setup, RemoteControlsRelayConnectionEndsWithTheBackgroundWork) {
  TempDir t;
  test::use_test_data_key();
  // Set in the process's real environment and not in the map given to setup_app. It holds for the
  // whole process, which is why the test unsets it at the end.
  setenv("DOWNLOADER_RELAY_URL", "http://127.0.0.1:9/", 1);
  auto app = std::make_shared<AppHandle>();
  test::PipeEnv pipe;
  auto status = setup_app(app, app_env_in(t.path(), pipe));
  ASSERT_TRUE(status) << status.error().message();
  auto engine = app->state().get<Engine>();
  auto control = app->state().get<remote::RemoteControl>();
  ASSERT_TRUE(engine && control);
  auto state = [&] {
    return remote::current_remote_status(app->remote_shared(), *engine->db()).state;
  };
  // Stored before start() is called, since remote control stays off until it is switched on.
  ASSERT_TRUE(set_setting(*engine->db(), "remote_enabled", "true"));
  control->start();
  // The relay's task says it is connecting once its thread runs.
  test::wait_until([&] { return state() != "off"; });
  // Makes sure the state really changed. Otherwise "off" after stopping would hold even if the
  // connection had never begun.
  ASSERT_NE(state(), "off");
  app->stop_background_work();
  EXPECT_EQ(state(), "off");
  unsetenv("DOWNLOADER_RELAY_URL");
}

TEST(Setup, StoreThatCannotBeOpenedStopsStartUp) {
  TempDir t;
  fs::create_directories(t.path() / "downloads.db");  // a folder where the file should be
  auto app = std::make_shared<AppHandle>();
  auto status = setup_app(app, env_of({{"DOWNLOADER_DATA_DIR", t.path().string()},
                                       {"DOWNLOADER_DOWNLOADS_DIR", t.path().string()}}));
  ASSERT_FALSE(status);
  // The sentence gives the full path and, in brackets, the database's own text, so the person
  // learns both where the store is and what went wrong.
  EXPECT_EQ(status.error().message(),
            fmt::format("OVIK couldn't open its store of downloads at {} (Database error: unable "
                        "to open database file).",
                        (t.path() / "downloads.db").string()));
  EXPECT_FALSE(app->state().get<Engine>());
}

// A store as start-up finds it, and what the person is told and offered.
TEST(StoreStartup, EachTroubleIsOneSentenceThatSaysWhereTheStoreIs) {
  // The file doesn't have to exist: the sentences are put together from the failure and the path
  // alone.
  const fs::path path = "/home/u/.local/share/ovik/downloads.db";
  // Most troubles quote the database's error in brackets. Foreign and Empty don't: their sentences
  // already say what was found, so the text passed with them doesn't appear.
  const std::vector<std::pair<StoreOpenFailure, std::string>> cases = {
      {{StoreTrouble::Unopenable, AppError::db("file is not a database")},
       "OVIK couldn't open its store of downloads at " + path.string() +
           " (Database error: file is not a database)."},
      {{StoreTrouble::Damaged, AppError::db("database disk image is malformed")},
       "OVIK's store of downloads at " + path.string() +
           " is damaged (Database error: database disk image is malformed). OVIK hasn't "
           "changed it; move it away or restore a copy to start again."},
      {{StoreTrouble::Foreign, AppError::db("the file holds another program's data")},
       "The file at " + path.string() +
           " belongs to another program, so OVIK left it as it is. Move it away, or start OVIK "
           "with DOWNLOADER_DATA_DIR set to another folder."},
      {{StoreTrouble::Locked, AppError::db("database is locked")},
       "Another program is still using OVIK's store of downloads at " + path.string() +
           " (Database error: database is locked). Close it, or the other copy of OVIK, and "
           "start OVIK again."},
      {{StoreTrouble::DiskFull, AppError::db("database or disk is full")},
       "The disk that holds OVIK's store of downloads at " + path.string() +
           " is full (Database error: database or disk is full). Free some space on it and "
           "start OVIK again."},
      {{StoreTrouble::Empty, AppError::db("the file is empty (0 bytes)")},
       "OVIK's store of downloads at " + path.string() +
           " is empty (0 bytes): the downloads, links and settings it held are gone. OVIK "
           "hasn't changed it; restore a copy, or move it away to start with a new store."},
  };
  for (const auto& [failure, want] : cases) EXPECT_EQ(store_trouble_sentence(failure, path), want);

  // The damaged file's new name: beside it, with the local time of the decision.
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new zone. Without it local time could still follow the
  // machine's zone, and the hour in the name would differ.
  tzset();
  // 3723000 ms are 3600 + 120 + 3 seconds, or 1:02:03. Added to a moment that is 16:00:00 in UTC,
  // they give the 170203 at the end of the name.
  EXPECT_EQ(damaged_store_name(path, int64_t{1765900800000} + 3723000),
            fs::path("/home/u/.local/share/ovik/downloads.db.damaged-20251216-170203"));
}

namespace {

// A store with a damaged settings table and a write still in its log.
void make_damaged_store(const fs::path& file) {
  {
    // Opened in a block of its own, so the handle is gone before the file's bytes are overwritten.
    auto db = open_database(file, file.parent_path() / "root");
    ASSERT_TRUE(db) << db.error().message();
  }
  int64_t page = 0, page_size = 0;
  {
    auto raw = Db::open_raw(file.string());
    ASSERT_TRUE(raw);
    // The root page is where the table's tree begins, so spoiling it makes the whole settings
    // table unreadable while the other tables keep their pages.
    page = test::scalar(**raw, "SELECT rootpage FROM sqlite_master WHERE name = 'settings'");
    page_size = test::scalar(**raw, "PRAGMA page_size");
  }
  {
    // Opened for reading as well as writing: a stream opened for writing only would cut the file
    // to nothing first.
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    // SQLite numbers its pages from 1, so page 5 of a store with 4096-byte pages begins at 4 *
    // 4096 = 16384.
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<size_t>(page_size), '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto raw = Db::open_raw(file.string());
  ASSERT_TRUE(raw);
  // Without automatic checkpoints the update below stays in the log and isn't copied into the main
  // file.
  ASSERT_TRUE((*raw)->with([](Conn& c) { return c.exec("PRAGMA wal_autocheckpoint = 0"); }));
  // The write goes to categories, whose pages are intact. It only has to leave something in the
  // log.
  ASSERT_TRUE((*raw)->with(
      [](Conn& c) { return c.exec("UPDATE categories SET sort_order = 9 WHERE name = 'Music'"); }));
  (*raw)->with([](Conn& c) {
    // Closing the last connection normally folds the log into the file and deletes it. This keeps
    // the log on disk, so the test can check what happens to it.
    return sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  });
}

// A file that isn't there gives an empty text, so the check on the log below catches a missing log
// and an empty one alike.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A wall clock that stands still.
struct StillWall : WallClock {
  // A fixed time lets the tests work out the new name of the old store themselves and compare it
  // with the one that was used.
  int64_t now_ms() override { return 1765900800000; }
};

}  // namespace

TEST(StoreStartup, ADamagedStoreIsNeverWrittenAndANewOneKeepsItBeside) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "a new store" : "quit");
    TempDir t;
    const fs::path file = t.path() / "downloads.db";
    make_damaged_store(file);
    // A fatal assertion in the helper returns only from the helper. This check stops the test as
    // well, which would otherwise go on with a half-made store.
    if (HasFatalFailure()) return;
    const std::string db_before = bytes_of(file), wal_before = bytes_of(file.string() + "-wal");
    ASSERT_FALSE(wal_before.empty());

    StoreStartup startup;
    startup.wall_clock = std::make_shared<StillWall>();
    std::vector<std::string> asked;
    // Called with the sentence for the person. Returning true asks for a new store, false means to
    // quit.
    startup.offer_new_store = [&](const std::string& sentence) {
      asked.push_back(sentence);
      // While the person decides, the damaged store is exactly as it was.
      EXPECT_TRUE(bytes_of(file) == db_before);
      return accept;
    };
    auto db = open_store_for_startup(file, t.path() / "root", startup);
    const fs::path aside = damaged_store_name(file, StillWall().now_ms());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(file.string()), std::string::npos) << asked[0];
    // The person hears the name the old file will get before deciding, and it has to be the name
    // really used.
    EXPECT_NE(asked[0].find(aside.filename().string()), std::string::npos) << asked[0];
    // Someone who chose to quit has just read the sentence, so told is set and the caller needn't
    // show it again. After a new store was accepted there is nothing left to tell.
    EXPECT_EQ(startup.told, !accept);
    if (!accept) {
      ASSERT_FALSE(db);
      EXPECT_NE(db.error().message().find("is damaged"), std::string::npos);
      EXPECT_TRUE(bytes_of(file) == db_before);
      // The log is compared as well as the file: merely opening a store in the usual way could
      // fold the log in, or delete it on closing.
      EXPECT_TRUE(bytes_of(file.string() + "-wal") == wal_before);
      EXPECT_FALSE(fs::exists(aside));
      continue;
    }
    ASSERT_TRUE(db) << db.error().message();
    // A new store starts with six categories, so this count shows that the tables were made and
    // filled.
    EXPECT_EQ(test::scalar(**db, "SELECT count(*) FROM categories"), 6) << "a new store";
    EXPECT_TRUE(bytes_of(aside) == db_before);
    // SQLite finds a log by its file's name, so the log must take the new name too. Left behind,
    // it would lie beside the new store, and the old one would have lost its last write.
    EXPECT_TRUE(bytes_of(aside.string() + "-wal") == wal_before) << "the log goes with its file";
  }
}

// A store file cut to 0 bytes is a loss to say, not a first start: the person is asked as for a
// damaged store, and a new store keeps the empty file beside it.
TEST(StoreStartup, AnEmptiedStoreIsSaidAndANewOneKeepsItBeside) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "a new store" : "quit");
    TempDir t;
    const fs::path file = t.path() / "downloads.db";
    // Opening and closing the stream leaves a file of 0 bytes.
    std::ofstream(file).close();
    StoreStartup startup;
    startup.wall_clock = std::make_shared<StillWall>();
    std::vector<std::string> asked;
    startup.offer_new_store = [&](const std::string& sentence) {
      asked.push_back(sentence);
      return accept;
    };
    auto db = open_store_for_startup(file, t.path() / "root", startup);
    // The third argument gives the name used for an emptied store, so it can be told from a
    // damaged one.
    const fs::path aside = damaged_store_name(file, StillWall().now_ms(), "empty");
    ASSERT_EQ(asked.size(), 1u) << "the empty store was taken for a new one without a word";
    EXPECT_NE(asked[0].find("is empty (0 bytes)"), std::string::npos) << asked[0];
    EXPECT_NE(asked[0].find(aside.filename().string()), std::string::npos) << asked[0];
    if (!accept) {
      ASSERT_FALSE(db);
      EXPECT_NE(db.error().message().find("is empty (0 bytes)"), std::string::npos);
      EXPECT_EQ(fs::file_size(file), 0u);
      // A log beside the file would show that the empty file had been opened as a store after all.
      EXPECT_FALSE(fs::exists(file.string() + "-wal"));
      EXPECT_FALSE(fs::exists(aside));
      continue;
    }
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(test::scalar(**db, "SELECT count(*) FROM categories"), 6) << "a new store";
    // Fatal, because file_size on the next line throws when the file is missing.
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), 0u);
  }
}

TEST(StoreStartup, TheWaitOnAnotherProcessIsShownUntilItEnds) {
  using namespace std::chrono_literals;
  TempDir t;
  const fs::path file = t.path() / "downloads.db";
  {
    auto db = open_database(file, t.path() / "root");
    ASSERT_TRUE(db);
  }
  auto other = Db::open_raw(file.string());
  ASSERT_TRUE(other);
  // A second connection plays the other process. Its transaction is never committed and the handle
  // lives to the end of the test, so the lock isn't released during the wait.
  ASSERT_TRUE((*other)->with([](Conn& c) { return c.exec("BEGIN EXCLUSIVE"); }));
  ASSERT_TRUE((*other)->with([](Conn& c) { return c.exec("UPDATE settings SET updated_at = 1"); }));
  StoreStartup startup;
  // The wait runs on a test clock, so the 30 seconds of lock_wait needn't pass in real time.
  startup.clock = std::make_shared<test::TestClock>(test::TestClock::Instant);
  startup.lock_wait = 30s;
  std::vector<std::string> shown;
  int ended = 0;
  startup.waiting = [&](const std::string& sentence) {
    // No sentence may be shown once the wait has been declared over, or a notice could stay on the
    // screen.
    EXPECT_EQ(ended, 0);
    // The callback may come many times with the same sentence. Only changes are kept, so the list
    // below has one entry however often it was called.
    if (shown.empty() || shown.back() != sentence) shown.push_back(sentence);
  };
  startup.done_waiting = [&] { ++ended; };
  auto db = open_store_for_startup(file, t.path() / "root", startup);
  ASSERT_FALSE(db);
  EXPECT_EQ(shown, std::vector<std::string>{store_waiting_sentence(file)});
  // Called exactly once, and also when the wait ends in failure, so whoever shows the notice can
  // rely on it to take the notice down.
  EXPECT_EQ(ended, 1);
  EXPECT_NE(db.error().message().find("Another program is still using"), std::string::npos)
      << db.error().message();
}

// One store, one process: a second start on the data folder (with a pipe of its own) is told
// that OVIK already runs and never reaches the store, whose running download its start-up
// recovery would pause under the first.
TEST(Setup, ASecondStartOnTheSameDataFolderIsToldAndLeavesTheStoreAlone) {
  TempDir t;
  test::use_test_data_key();
  // With separate pipes the two starts can't meet there, so what refuses the second one has to be
  // tied to the data folder.
  test::PipeEnv first_pipe, second_pipe;
  auto first = std::make_shared<AppHandle>();
  ASSERT_TRUE(setup_app(first, app_env_in(t.path(), first_pipe)));
  auto engine = first->state().get<Engine>();
  NewDownloadRow running;
  running.id = "running";
  running.url = "https://example.com/a.bin";
  running.file_name = "a.bin";
  running.save_dir = t.path().string();
  // The status start-up recovery would change. If it still reads Downloading at the end, the
  // second start didn't touch the store.
  running.status = DownloadStatus::Downloading;
  ASSERT_TRUE(insert_download(*engine->db(), running));

  StoreStartup startup;
  std::vector<std::string> told;
  startup.already_running = [&](const std::string& sentence) { told.push_back(sentence); };
  auto second = std::make_shared<AppHandle>();
  // The thread starter is passed only because the StoreStartup comes after it in the argument
  // list.
  auto status = setup_app(second, app_env_in(t.path(), second_pipe), start_system_thread, startup);
  ASSERT_FALSE(status);
  const std::string sentence = already_running_sentence(t.path() / "downloads.db");
  EXPECT_EQ(status.error().message(), sentence);
  EXPECT_EQ(told, std::vector<std::string>{sentence});
  EXPECT_TRUE(startup.told) << "the window already said it";
  EXPECT_FALSE(second->state().get<Engine>());
  EXPECT_EQ(get_download(*engine->db(), "running")->status, DownloadStatus::Downloading);

  // Once the first has gone, the folder is free for the next start.
  engine.reset();
  first.reset();
  auto third = std::make_shared<AppHandle>();
  auto again = setup_app(third, app_env_in(t.path(), second_pipe));
  EXPECT_TRUE(again) << again.error().message();
}

// The data folder holds the download history and the accounts: the person's alone, however
// the folder came to be.
TEST(Setup, TheDataFolderIsTheOwnersAlone) {
  TempDir t;
  // With this mask a new folder would normally be open to others for reading, so owner-only rights
  // must come from start-up itself. The old mask is put back at the end, as it applies to the
  // whole process.
  const mode_t was = ::umask(022);
  const fs::path made = t.path() / "made/data", found = t.path() / "found";
  fs::create_directories(found);
  // The folder that already exists starts out readable by everyone, so start-up has to tighten it
  // and not only create new ones properly.
  fs::permissions(found, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& dir : {made, found}) {
    auto p = settle_startup_paths(env_of(
        {{"DOWNLOADER_DATA_DIR", dir.string()}, {"DOWNLOADER_DOWNLOADS_DIR", t.path().string()}}));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all) << dir;
  }
  ::umask(was);
}

// Every normal end runs finish_app: the run's writes end up in the store file itself.
TEST(Setup, TheNormalEndFoldsTheStoreLogIntoTheFile) {
  TempDir t;
  test::use_test_data_key();
  test::PipeEnv pipe;
  auto app = std::make_shared<AppHandle>();
  ASSERT_TRUE(setup_app(app, app_env_in(t.path(), pipe)));
  auto engine = app->state().get<Engine>();
  ASSERT_TRUE(set_setting(*engine->db(), "theme", "\"dark\""));
  const fs::path wal = t.path() / "downloads.db-wal";
  // The log must exist before the end, otherwise the check on its size below would say nothing.
  ASSERT_TRUE(fs::exists(wal));
  finish_app(*app);
  // The test still holds the Engine, so the log is expected to remain as a file, only emptied. If
  // it were gone, file_size would throw.
  EXPECT_EQ(fs::file_size(wal), 0u) << "the run's writes stayed in the log";
  // The file alone, without its log, holds the run's writes.
  fs::copy_file(t.path() / "downloads.db", t.path() / "copy.db");
  // Opened from a copy that has no log beside it, so the value can come only from the main file.
  auto db = Db::open_raw((t.path() / "copy.db").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(setting_string(**db, "theme"), "dark");
}

}  // namespace
}  // namespace ovik::app
