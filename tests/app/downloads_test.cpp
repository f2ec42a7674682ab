/*
 * Runs the download commands through the fixture's dispatcher and checks four things: the JSON
 * answers, the rows in the store, the files on disk and the recorded events. Transfers come from a
 * local HTTP server and go on after the command has answered, so tests wait for an event in `sink`
 * before they look at the result. Deleted files go on an engine task after the answer, hence the
 * wait_for_tasks calls before the disk is checked. Where a state is hard to reach by commands, a
 * test writes the row or the partial file itself, together with the file's identity, since a
 * delete goes by that identity and not by the path alone.
 */
#include "app/commands/downloads.hpp"

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "downloads_fixture.hpp"
#include "engine/own_files.hpp"
#include "engine/removals.hpp"
#include "store/download_files.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/segments.hpp"
#include "store/settings.hpp"
#include "support/http_server.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with real content also
// proves that the file is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Adds a local server to the fixture. TearDown runs before any member is destroyed, so the
// engine's last tasks end while the server is still up.
class DownloadsTest : public CommandsTest {
 protected:
  // Registers a link as caught in the browser and returns the catch's id. Referrer and page are
  // fixed values that tests look for later; agent and cookies are absent unless given.
  std::string catch_of(std::string url, std::optional<std::string> ua = {},
                       std::optional<std::string> cookies = {}) {
    return engine
        ->register_catch(PendingCatch{.url = std::move(url),
                                      .referrer = "http://ref.example/",
                                      .page_url = "http://page.example/",
                                      .user_agent = std::move(ua),
                                      .cookies = std::move(cookies),
                                      .caught_at = std::chrono::steady_clock::now()})
        .value();
  }
  // Reads the row afresh from the store. Only for ids that exist, since the result is dereferenced
  // at once.
  Download row(const std::string& id) { return *get_download(*store.db, id); }
  ovik::test::HttpServer server;
};

// The full path of a link: the probe's answers are passed on to the add unchanged, as its input.
TEST_F(DownloadsTest, ProbedLinkIsAddedStartedAndCompleted) {
  server.serve("/f/notes.txt", resource(200000, "text/plain"));
  json probe = ok("download_probe", {{"url", server.url("/f/notes.txt")}});
  json input = new_download(probe["url"], probe["fileName"], probe["saveDir"], true);
  input["finalUrl"] = probe["finalUrl"];
  input["sizeBytes"] = probe["sizeBytes"];
  input["resumable"] = probe["resumable"];
  input["categoryId"] = probe["categoryId"];
  json d = ok("download_add", {{"input", input}});
  EXPECT_EQ(d["status"], "downloading");
  // Pins the number of keys in a download record. A new field has to be counted here and in the
  // retry test below, which checks the same number.
  EXPECT_EQ(d.size(), 30u);
  ASSERT_TRUE(sink.wait_state(d["id"], "complete"));
  // The server's content is a pattern that depends on the position, so equality shows that no part
  // is missing or out of place.
  EXPECT_EQ(read_file(fs::path(probe["saveDir"].get<std::string>()) / "notes.txt"),
            ovik::test::pattern_bytes(0, 200000));
  json listed = ok("download_list", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "complete");
  // A single download gets a package named after its file, with auto_folder 0; links added in bulk
  // get one with auto_folder 1.
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE name = 'notes.txt' AND source = 'manual' "
                  "AND stage = 'downloads' AND auto_folder = 0"),
            1);
}

// Names offered by a server are cut to what a Linux folder takes, room left for " (n)" and
// ".part"; a taken name is numbered and still written.
TEST_F(DownloadsTest, LongNamesFromTheServerAreWrittenEvenWhenNumbered) {
  const std::string dir = folder("long").string();
  // File name limits count bytes, not characters. The first name has 90 characters of 3 bytes plus
  // 4 for the extension, 274 in all and over the usual 255. The second has 60 of 4 bytes plus 4,
  // 244, which fits but leaves little room for a number and ".part".
  const struct {
    const char* label;
    std::string character, extension;
    int count;
  } cases[] = {{"CJK", "日", ".bin", 90}, {"emoji", "😀", ".mp4", 60}};
  for (const auto& c : cases) {
    std::string name, encoded;
    for (int i = 0; i < c.count; ++i) name += c.character;
    name += c.extension;
    // Encodes every byte for the header. As unsigned char, bytes above 127 stay positive and give
    // two hex digits, so 日 becomes %E6%97%A5.
    for (unsigned char b : name) encoded += fmt::format("%{:02X}", b);
    const std::string path = fmt::format("/long/{}", c.label);
    auto r = resource(3000);
    r.extra_headers = {"Content-Disposition: attachment; filename*=UTF-8''" + encoded};
    server.serve(path, r);
    json probe = ok("download_probe", {{"url", server.url(path)}});
    const std::string offered = probe["fileName"];
    // Occupies the very name the probe offered, so the download has to be numbered, which makes
    // the name longer.
    std::ofstream(fs::path(dir) / offered) << "taken";
    json d = ok("download_add", {{"input", new_download(server.url(path), offered, dir, true)}});
    // Waits for either ending. A name too long to write then shows up as an error record in the
    // check below and not as a wait that runs out.
    ASSERT_TRUE(sink.wait_for([&](const std::string& n, const json& p) {
      return n == "download:state" && p["id"] == d["id"] &&
             (p["status"] == "complete" || p["status"] == "error");
    }));
    const json done = ok("download_get", {{"id", d["id"]}})["download"];
    EXPECT_EQ(done["status"], "complete") << c.label << ": " << done.dump();
    // The size tells the download from the file that was there first: 3000 bytes against the five
    // of "taken".
    EXPECT_EQ(read_file(fs::path(dir) / done["fileName"].get<std::string>()).size(), 3000u)
        << c.label;
  }
}

// The first case has a bad link and no file name, and the link is what it reports, so the link is
// checked first. A name of dots and blanks counts as no name, and a relative folder as none
// chosen.
TEST_F(DownloadsTest, AddRefusesBadInputInOrderAndWritesNothing) {
  const std::string dir = folder("in").string();
  struct Case {
    json input;
    const char* code;
    const char* message;
  } cases[] = {
      {new_download("not a link", "", dir), "invalid_url", "That doesn't look like a link."},
      {new_download("http://x.example/a", " . . ", dir), "other", "Give the file a name."},
      {new_download("http://x.example/a", "a.bin", " \t"), "other", "Choose a folder to save to."},
      {new_download("http://x.example/a", "a.bin", "rel/dir"), "other",
       "Choose a folder to save to."},
  };
  for (auto& c : cases) {
    json e = err("download_add", {{"input", c.input}});
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
  }
  // Store refusals come after the package would have been made: none is left behind.
  json negative = new_download("http://x.example/a", "a.bin", dir);
  // Passes the checks on link, name and folder, and is refused only by the store; hence the code
  // "db".
  negative["sizeBytes"] = -1;
  EXPECT_EQ(err("download_add", {{"input", negative}})["code"], "db");
  json bad_category = new_download("http://x.example/a", "a.bin", dir);
  bad_category["categoryId"] = "";
  EXPECT_EQ(err("download_add", {{"input", bad_category}})["code"], "db");
  // Counted after all the refusals together, so one row left by any of them would show.
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  // A bad link leaves the catch pending.
  std::string c = catch_of("http://x.example/a");
  json with_catch = new_download("nope", "a.bin", dir);
  with_catch["catchId"] = c;
  err("download_add", {{"input", with_catch}});
  // Taking a catch works only while it is pending, so this shows that the refused add did not use
  // it up.
  EXPECT_TRUE(engine->take_catch(c));
}

// These downloads are not started, so there is no file on disk to avoid: the names are held by the
// rows alone. All four texts mean the same folder, and comparing them as plain strings would give
// "a.bin" four times.
TEST_F(DownloadsTest, OneFolderWrittenSeveralWaysGivesEachUnfinishedDownloadItsOwnName) {
  const std::string dir = folder("same").string();
  const std::string ways[] = {dir, dir + "/", dir + "/./", dir + "//"};
  const char* names[] = {"a.bin", "a (2).bin", "a (3).bin", "a (4).bin"};
  for (size_t i = 0; i < std::size(ways); ++i) {
    json d = ok("download_add", {{"input", new_download("http://x.example/a", "a.bin", ways[i])}});
    EXPECT_EQ(d["fileName"], names[i]) << ways[i];
    EXPECT_EQ(d["saveDir"], ways[i]);  // stored as given
  }
}

TEST_F(DownloadsTest, CatchIsTakenOnceAndNamesAreMadeFree) {
  // Settings are stored as JSON, hence the inner quotes. The blanks inside must be gone when the
  // agent is used below.
  ASSERT_TRUE(set_setting(*store.db, "user_agent", "\"  Custom/1  \""));
  const std::string dir = folder("out").string() + " ";  // kept with its trailing blank
  fs::create_directories(dir);
  // Takes "clip.mp4" on disk. The first add becomes "clip (2).mp4"; the second becomes "clip
  // (3).mp4" because the first one's row holds its name although it has no file yet.
  std::ofstream(fs::path(dir) / "clip.mp4") << "x";
  std::string c = catch_of("http://cdn.example/ignored", "Browser/9", "sid=1");

  // The link typed here wins over the one in the catch, and its blanks are cut. The catch supplies
  // referrer, page, agent and cookies.
  json input = new_download("  http://x.example/clip.mp4 ", "clip.mp4", dir);
  input["catchId"] = c;
  json first = ok("download_add", {{"input", input}});
  EXPECT_EQ(first["status"], "paused");
  EXPECT_EQ(first["url"], "http://x.example/clip.mp4");
  EXPECT_EQ(first["fileName"], "clip (2).mp4");
  EXPECT_EQ(first["saveDir"], dir);
  EXPECT_EQ(first["referrer"], "http://ref.example/");
  EXPECT_EQ(first["pageUrl"], "http://page.example/");
  EXPECT_EQ(first["userAgent"], "Browser/9");
  EXPECT_EQ(first["description"], "");
  EXPECT_TRUE(first["resumable"].is_null());
  // Cookies are asked of the engine by download id, not read from the record.
  EXPECT_EQ(engine->download_cookies(first["id"]), "sid=1");

  // The same catch again is no catch: a manual download with the person's user agent.
  json second = ok("download_add", {{"input", input}});
  EXPECT_EQ(second["fileName"], "clip (3).mp4");
  EXPECT_TRUE(second["referrer"].is_null());
  EXPECT_EQ(second["userAgent"], "Custom/1");
  // The first add used the catch up, so its cookies are not handed to a second download.
  EXPECT_FALSE(engine->download_cookies(second["id"]));
  EXPECT_EQ(
      count("SELECT count(*) FROM packages WHERE source = 'browser' AND name = 'clip (2).mp4'"), 1);
  EXPECT_EQ(
      count("SELECT count(*) FROM packages WHERE source = 'manual' AND name = 'clip (3).mp4'"), 1);
  // Neither download was started, and adding a paused one sends no state event.
  EXPECT_EQ(sink.count("download:state"), 0u);

  std::string d = catch_of("http://x.example/other");
  // Discarding is answered with null whether or not the catch exists, so a page may discard one
  // twice.
  EXPECT_TRUE(ok("catch_discard", {{"catchId", d}}).is_null());
  EXPECT_TRUE(ok("catch_discard", {{"catchId", "never"}}).is_null());
  // A discarded catch cannot be used for a refresh, though the download itself exists.
  EXPECT_EQ(err("download_refresh", {{"id", first["id"]}, {"catchId", d}})["message"],
            "That link is no longer available. Click it in the browser again.");
}

// Six picks, of which the second and the last name catches that do not exist. The others are still
// added, and the answer lists the failed ones by the file name given, or by an empty text where
// there was none.
TEST_F(DownloadsTest, BulkLinksLandInOnePackageFiledByName) {
  ASSERT_TRUE(set_setting(*store.db, "user_agent", "\"Custom/1\""));
  json links = json::array({
      {{"catchId", catch_of("http://a.example/docs/Guide.pdf", "B/1", "k=v")}},
      {{"catchId", "gone"}, {"fileName", "lost.pdf"}},
      {{"catchId", catch_of("http://a.example/x/song.mp3")}, {"fileName", "tune.mp3"}},
      json::array({catch_of("http://a.example/x/song.mp3"), "tune.mp3"}),
      {{"catchId", catch_of("http://a.example/p/cover.png")}, {"fileName", " ... "}},
      {{"catchId", "gone-too"}},
  });
  json r = ok("download_add_links", {{"links", links}, {"startNow", false}});
  EXPECT_EQ(r, json::parse(R"({"added":4,"failed":["lost.pdf",""]})"));
  // The number in the name is that of the links picked, 6, not of the 4 added.
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE name = 'Links (6)' AND source = 'browser' "
                  "AND auto_folder = 1 AND stage = 'downloads'"),
            1);

  // Keyed by sort_order, which is the link's place among the picks. Failed links leave gaps, so
  // the keys are 0, 2, 3 and 4.
  std::map<int64_t, Download> by_order;
  auto all = list_downloads(*store.db);
  for (auto& d : *all) {
    auto order = store.db->with([&](Conn& c) {
      // The place in the package is read by a query of its own for each download.
      return c.query_one(
          "SELECT sort_order FROM downloads WHERE id = ?1", [](Statement& s) { return s.i64(0); },
          d.id);
    });
    by_order[*order] = d;
  }
  ASSERT_EQ(by_order.size(), 4u);
  const auto root = store.download_root;
  EXPECT_EQ(by_order[0].file_name, "Guide.pdf");
  // The folder follows from the file's extension: the pdf goes to Documents and the mp3 files to
  // Music, under the download root.
  EXPECT_EQ(by_order[0].save_dir, (root / "Documents").string());
  EXPECT_EQ(by_order[0].user_agent, "B/1");
  EXPECT_EQ(engine->download_cookies(by_order[0].id), "k=v");
  EXPECT_EQ(by_order[2].file_name, "tune.mp3");
  EXPECT_EQ(by_order[2].save_dir, (root / "Music").string());
  // Both picks ask for tune.mp3 and neither has a file yet, so names are also kept apart within
  // one command.
  EXPECT_EQ(by_order[3].file_name, "tune (2).mp3");
  EXPECT_FALSE(by_order[2].user_agent);           // the person's agent is not used for catches
  EXPECT_EQ(by_order[4].file_name, "cover.png");  // an unusable given name falls back to the link
  EXPECT_EQ(by_order[4].status, DownloadStatus::Paused);

  // Nothing picked is refused: no empty package is left behind.
  json empty = err("download_add_links", {{"links", json::array()}, {"startNow", true}});
  EXPECT_EQ(empty["message"], "Pick at least one link to add.");
  EXPECT_EQ(count("SELECT count(*) FROM packages WHERE name = 'Links (0)'"), 0);
}

// A download that waits for a slot when it is added reaches every window as one that starts
// does: its "queued" state, and that the queue changed.
TEST_F(DownloadsTest, AddedDownloadsThatWaitForASlotAreAnnounced) {
  // With a single slot, one running job is enough to make every later download wait.
  ASSERT_TRUE(set_setting(*store.db, "max_parallel_downloads", "1"));
  const std::string dir = folder("wait").string();
  // Added without starting it. The job is entered by hand below, so nothing is ever fetched for
  // it.
  const std::string holder =
      ok("download_add", {{"input", new_download("http://127.0.0.1:9/h", "h.bin", dir)}})["id"];
  // A job that never runs holds the one slot.
  auto token = engine->start_job(holder, [](Engine::StartAs) -> Status { return {}; });
  ASSERT_TRUE(token && *token);

  json one =
      ok("download_add", {{"input", new_download("http://127.0.0.1:9/a", "a.bin", dir, true)}});
  EXPECT_EQ(one["status"], "queued");
  json links = json::array({{{"catchId", catch_of("http://127.0.0.1:9/b.bin")}},
                            {{"catchId", catch_of("http://127.0.0.1:9/c.bin")}}});
  // Two links in one command, to compare their events with those of the single add before it.
  EXPECT_EQ(ok("download_add_links", {{"links", links}, {"startNow", true}})["added"], 2);

  // Gathers states by download, whether they came singly in "download:state" or together in
  // "download:states".
  std::map<std::string, std::vector<std::string>> states;
  std::vector<std::string> order;  // the events' names, states gathered or not
  for (auto& [name, p] : sink.events()) {
    if (name == "download:state") states[p["id"]].push_back(p["status"]);
    if (name == "download:states")
      for (auto& s : p["states"]) states[s["id"]].push_back(s["status"]);
    // Progress events are left out because the order below is about states and queue changes only.
    if (name != "download:progress") order.push_back(name);
  }
  // One single download and two links. The holder is not among them, since its job announced
  // nothing.
  ASSERT_EQ(states.size(), 3u);
  for (auto& [id, seen] : states) {
    // The whole list is compared, so a download announced twice, or as started first, would fail.
    EXPECT_EQ(seen, std::vector<std::string>{"queued"}) << id;
    EXPECT_EQ(row(id).status, DownloadStatus::Queued);
  }
  // Each command's states go out before its word on the queue; the links' together.
  EXPECT_EQ(order, (std::vector<std::string>{"download:state", "queue:changed", "download:states",
                                             "queue:changed"}));
  // The job's function did nothing, so nobody else ends it; the token from start_job says which
  // run is meant.
  engine->finish_job(holder, *token, [] {});
}

// Every answer that carries a download tells the page how many automatic retries it used and
// when the next one comes.
TEST_F(DownloadsTest, EveryRecordSaysWhenTheNextRetryComes) {
  const std::string id =
      ok("download_add",
         {{"input", new_download("http://127.0.0.1:9/f", "f.bin", folder("r").string())}})["id"];
  // One minute in the past, with a delay of two, puts the next try a minute ahead of now, so it
  // does not fall due while the test runs.
  const int64_t last_try = now_ms() - 60'000;
  // Writes the failure straight into the row, with one retry used, so the expected time can be
  // worked out exactly.
  ASSERT_TRUE(store.db->with([&](Conn& c) {
    return c.run(
        "UPDATE downloads SET status = 'error', error_code = 'network', error_message = 'x', "
        "retry_count = 1, last_try_at = ?1 WHERE id = ?2",
        last_try, id);
  }));
  const int64_t due = last_try + 2 * 60'000 + 1;  // the default schedule: 2 minutes, 5 tries
  const struct {
    const char* command;
    json args;
    // Finds the download in each answer's shape: first in a list, under "download", or the answer
    // itself.
    std::function<json(const json&)> record;
  } cases[] = {
      {"download_list", json::object(), [](const json& r) { return r[0]; }},
      {"download_list_page",
       {{"afterCreatedAt", nullptr}, {"afterId", nullptr}, {"limit", 10}},
       [](const json& r) { return r[0]; }},
      {"download_list_by_ids", {{"ids", {id}}}, [](const json& r) { return r[0]; }},
      {"download_get", {{"id", id}}, [](const json& r) { return r["download"]; }},
      {"download_update",
       {{"id", id}, {"patch", {{"description", "note"}}}},
       [](const json& r) { return r; }},
  };
  // The update changes only the description, so it has to report the same retry time as the
  // commands that just read.
  for (const auto& c : cases) {
    const json d = c.record(ok(c.command, c.args));
    EXPECT_EQ(d.size(), 30u) << c.command;
    EXPECT_EQ(d["retryCount"], 1) << c.command;
    EXPECT_EQ(d["nextRetryAtMs"], due) << c.command;
  }
}

TEST_F(DownloadsTest, RefreshedLinkContinuesWithoutRefetchingFlushedBytes) {
  // With one connection the bytes arrive in order from the start, so what is kept is one piece and
  // the rest can be asked for as one range.
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  const int64_t size = 600000;
  ovik::test::Resource stalling = resource(size);
  stalling.fault_times = 2;  // the job's probe and its first ranged request
  // The transfer stops after 250,000 of 600,000 bytes, which leaves time to pause it half-way.
  stalling.stall_after = 250000;
  stalling.stall_for = std::chrono::seconds(60);
  server.serve("/old/movie.bin", stalling);
  server.serve("/new/movie.bin", resource(size));
  const std::string dir = folder("movies").string();

  json input = new_download(server.url("/old/movie.bin"), "movie.bin", dir, true);
  json d = ok("download_add", {{"input", input}});
  const std::string id = d["id"];
  // Everything before the stall has arrived; the pause then flushes and stores it.
  ASSERT_TRUE(sink.wait_for([&](const std::string& name, const json& p) {
    return name == "download:progress" && p["id"] == id && p["downloadedBytes"] >= 250000;
  }));
  // The pause comes before the stall is released. The other way round, the transfer could run on
  // to the end before it was paused.
  ok("download_pause", {{"ids", {id}}});
  server.release_stalls();
  ASSERT_TRUE(sink.wait_state(id, "paused"));
  // The number of bytes the store vouches for. The refresh must neither lose nor raise it.
  const int64_t kept = row(id).downloaded_bytes;
  ASSERT_GT(kept, 0);

  // Swaps in the new link and the catch's agent, and starts the download again by itself: the test
  // waits for "complete" without a start command.
  json refreshed = ok("download_refresh",
                      {{"id", id}, {"catchId", catch_of(server.url("/new/movie.bin"), "UA/2")}});
  EXPECT_EQ(refreshed["url"], server.url("/new/movie.bin"));
  EXPECT_EQ(refreshed["userAgent"], "UA/2");
  EXPECT_TRUE(refreshed["errorCode"].is_null());
  EXPECT_EQ(refreshed["downloadedBytes"], kept);
  ASSERT_TRUE(sink.wait_state(id, "complete"));
  // The file is put together from two links, so the whole pattern shows that the second part
  // begins exactly where the first ended.
  EXPECT_EQ(read_file(fs::path(dir) / "movie.bin"), ovik::test::pattern_bytes(0, size));
  for (auto& req : server.requests_for("/new/movie.bin")) {
    std::string range = req.header("Range").value_or("none");
    if (range == "bytes=0-0") continue;  // the job's probe
    // rfind with position 0 tests for a prefix: a range such as "bytes=0-599999" matches and
    // fails, as it would fetch the kept bytes again.
    EXPECT_NE(range.rfind("bytes=0-", 0), 0u) << range;
  }
}

// Three downloads: one finished and deleted with its file, one unfinished and deleted with its
// partial file, and one finished whose file must outlive its row.
TEST_F(DownloadsTest, DeleteRemovesPartialAlwaysAndFinishedFileOnRequest) {
  server.serve("/f/done.txt", resource(1000));
  const fs::path dir = folder("del");
  json done =
      ok("download_add",
         {{"input", new_download(server.url("/f/done.txt"), "done.txt", dir.string(), true)}});
  ASSERT_TRUE(sink.wait_state(done["id"], "complete"));
  json kept =
      ok("download_add",
         {{"input", new_download(server.url("/f/done.txt"), "keep.txt", dir.string(), true)}});
  ASSERT_TRUE(sink.wait_state(kept["id"], "complete"));
  // Never started, so no job makes a partial file; the test writes one and notes it in the row.
  json part = ok("download_add",
                 {{"input", new_download("http://x.example/p.bin", "p.bin", dir.string())}});
  std::ofstream(dir / "p.bin.part") << "partial";
  // As its job would have made it: the row notes which file it is.
  ASSERT_TRUE(set_download_part_file(*store.db, part["id"].get<std::string>(),
                                     (dir / "p.bin.part").string(),
                                     regular_file_at(dir / "p.bin.part")->id));

  // An unknown id comes first in the list and must not stop the two after it from being deleted.
  EXPECT_TRUE(
      ok("download_delete", {{"ids", {"missing", done["id"], part["id"]}}, {"deleteFiles", true}})
          .is_null());
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));  // the files go after the answer
  EXPECT_FALSE(fs::exists(dir / "done.txt"));
  EXPECT_FALSE(fs::exists(dir / "p.bin.part"));
  ok("download_delete", {{"ids", {kept["id"]}}, {"deleteFiles", false}});
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  // Packages are not deleted by name here: each goes when its last download does.
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 0);
}

// `n` finished downloads in `dir`, each with the file it made, in one package: their ids,
// `prefix` and a number, which also name their files.
std::vector<std::string> finished_downloads(Db& db, const fs::path& dir, int n,
                                            const std::string& prefix = "d") {
  std::vector<std::string> ids;
  // A single transaction for all rows keeps the set-up quick: 2,000 downloads take one commit.
  EXPECT_TRUE(db.transaction([&](Conn& c) -> Status {
    // The package id is built from the prefix, so two calls on one store need different prefixes.
    if (auto r = c.run("INSERT INTO packages (id, name, save_dir, stage, created_at, updated_at) "
                       "VALUES ('pk-' || ?2, 'p', ?1, 'downloads', 1, 1)",
                       dir.string(), prefix);
        !r)
      return fail(r.error());
    for (int i = 0; i < n; ++i) {
      // Padded to four digits, as in d0000 and d1999, so text order is number order up to 9999.
      ids.push_back(fmt::format("{}{:04}", prefix, i));
      const std::string name = ids.back() + ".bin";
      // The file has to exist before its identity can be read. The stream is a temporary and
      // closes at the end of this statement.
      std::ofstream(dir / name) << "finished";
      const FileIdentity made = regular_file_at(dir / name)->id;
      // Stores device, inode, birth and generation next to the path. A delete compares them with
      // the file it finds. Values are bound by position, so ?7 is the prefix and ?8 the
      // generation.
      auto r = c.run(
          "INSERT INTO downloads (id, url, file_name, save_dir, status, package_id, completed_at,"
          " created_at, updated_at, file_dev, file_ino, file_born, file_gen) VALUES (?1,"
          " 'http://x.example/' || ?1, ?2, ?3, 'complete', 'pk-' || ?7, 1, 1, 1, ?4, ?5, ?6, ?8)",
          ids.back(), name, dir.string(), made.dev, made.ino, made.born, prefix, made.gen);
      if (!r) return fail(r.error());
    }
    return {};
  }));
  return ids;
}

// An SQLite commit hook: it runs at each commit with the pointer given at registration. It must
// return 0, since any other value turns the commit into a rollback.
int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

// A commit (a sync of the log) per few hundred rows, not one per download: 2,000 syncs made
// the answer to deleting 2,000 downloads take seconds. The same for the list of their files,
// worked off after the answer.
TEST_F(DownloadsTest, DeletingThousandsCommitsOncePerChunk) {
  const fs::path dir = folder("many");
  auto ids = finished_downloads(*store.db, dir, 2000);
  int commits = 0;
  // Set only after the rows were made, so their own commit is not counted.
  store.db->with([&](Conn& c) { return sqlite3_commit_hook(c.raw(), count_commit, &commits); });
  ok("download_delete", {{"ids", ids}, {"deleteFiles", true}});
  // The list of files is worked off on a task with commits of its own, so the count is final only
  // once the tasks are done.
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  // The hook points at a local variable and has to be gone before the test returns, as the store
  // outlives it.
  store.db->with([&](Conn& c) { return sqlite3_commit_hook(c.raw(), nullptr, nullptr); });
  // Commits for the rows plus commits for the file list. The second term rounds up: at 300 files
  // per commit, say, (2000 + 299) / 300 gives 7, the last of them for the remaining 200.
  EXPECT_EQ(commits, 2000 / kDeleteRowsPerCommit +
                         (2000 + FileRemovals::kPerCommit - 1) / FileRemovals::kPerCommit);
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM packages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM file_removals"), 0);
  // Looks at the last file, which would be the one left if the work stopped after a chunk too few.
  EXPECT_FALSE(fs::exists(dir / "d1999.bin"));
}

// The delete answers once the rows are gone; the files go after it, in order, on a task of the
// engine's. A file whose name another file took meanwhile stays.
TEST_F(DownloadsTest, TheDeleteAnswersBeforeItsFilesGoAndLeavesANameTakenMeanwhile) {
  const fs::path dir = folder("later");
  auto ids = finished_downloads(*store.db, dir, 2);
  std::mutex mu;
  std::condition_variable cv;
  // inline_removal notes a file removed on the thread that asked for the delete, which would mean
  // that the answer waits for the disk.
  bool answered = false, inline_removal = false;
  std::vector<std::string> unlinked;
  const auto caller = std::this_thread::get_id();
  FileCalls files;
  // Holds the engine's thread at its first file until the test says the delete has answered. On
  // the calling thread it must not wait: that thread sets `answered` itself, so it would block
  // forever instead of failing the check.
  files.unlink = [&](int dir_fd, const char* name) {
    std::unique_lock lock(mu);
    if (std::this_thread::get_id() == caller)
      inline_removal = true;
    else
      cv.wait(lock, [&] { return answered; });
    unlinked.emplace_back(name);
    // Really removes the file and, like the call it replaces, reports the error number or 0.
    return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
  };
  // A second engine on the same store, because the file calls are given when an engine is created.
  // The fixture's own engine has no part in this delete.
  auto own = Engine::create(sink, store.db, EngineOptions{.clock = clock, .files = files}).value();

  // Called directly and not as a command, since the command table would use the engine registered
  // with the app.
  ASSERT_TRUE(delete_downloads(own, ids, true));
  EXPECT_FALSE(inline_removal) << "the answer waited for the files";
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  // The first file is still there because its unlink is being held.
  EXPECT_TRUE(fs::exists(dir / "d0000.bin"));
  // Another file takes the second one's name before its turn comes.
  std::ofstream(dir / "new.tmp") << "someone else's";
  // The new file is made while the old one still exists, so the two cannot share an inode. The
  // rename then puts it in place of the second download's file.
  fs::rename(dir / "new.tmp", dir / "d0001.bin");
  {
    // Set under the lock, so the waiting thread cannot miss it between its test of the flag and
    // going to sleep.
    std::lock_guard lock(mu);
    answered = true;
  }
  cv.notify_all();
  ASSERT_TRUE(own->wait_for_tasks(std::chrono::seconds(20)));
  // The second name never reaches unlink: the identity no longer fits, so the file is left before
  // any attempt to remove it.
  EXPECT_EQ(unlinked, std::vector<std::string>{"d0000.bin"});
  EXPECT_FALSE(fs::exists(dir / "d0000.bin"));
  EXPECT_EQ(read_file(dir / "d0001.bin"), "someone else's");
}

// A delete removes only the files its downloads made, whatever lies at their paths by then:
// never a file that took a finished or a partial file's name before the delete, nor the files
// of another folder that the download folder was swapped for a link to.
TEST_F(DownloadsTest, ADeleteRemovesOnlyTheFilesItsDownloadsMade) {
  const struct {
    const char* name;
    const char* replaced = nullptr;  // a file replaced by another of its name
    bool linked = false;  // the folder swapped for a link to another one with the same names
  } cases[] = {
      {"both its own"},
      {"the finished file replaced", "c1-0000.bin"},
      {"the partial file replaced", "p.bin.part"},
      {"the folder swapped for a link", nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases are numbered from 0 and the number is part of the file names. The second case names
    // "c1-0000.bin", so it has to stay second in the list.
    const std::string prefix = fmt::format("c{}-", n++);
    const fs::path dir = folder(prefix + "files"), moved = folder(prefix + "moved"),
                   elsewhere = folder(prefix + "elsewhere");
    const std::string finished = finished_downloads(*store.db, dir, 1, prefix).front();
    // The same file name in every case, which is no conflict because each case has a folder of its
    // own.
    json part =
        ok("download_add", {{"input", new_download("http://x.example/p.bin", "p.bin", dir)}});
    const std::string part_id = part["id"];
    std::ofstream(dir / "p.bin.part") << "partial";
    ASSERT_TRUE(set_download_part_file(*store.db, part_id, (dir / "p.bin.part").string(),
                                       regular_file_at(dir / "p.bin.part")->id));
    const std::vector<std::string> names = {finished + ".bin", "p.bin.part"};
    if (c.replaced) {
      // The old file goes before the new one is made, so a file system may give the new one the
      // same inode number. The number alone might then not tell them apart; the noted identity
      // also holds birth and generation.
      fs::remove(dir / c.replaced);
      std::ofstream(dir / c.replaced) << "someone else's";
    }
    if (c.linked) {
      // The real files move away with their folder, and a link at the old path leads to other
      // files of the same names. A delete that simply followed the path would hit those.
      fs::rename(dir, moved);
      for (const auto& name : names) std::ofstream(elsewhere / name) << "someone else's";
      fs::create_directory_symlink(elsewhere, dir);
    }

    ok("download_delete", {{"ids", {finished, part_id}}, {"deleteFiles", true}});
    ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
    // The entries are gone even where the file was left alone, so a file that is not the
    // download's is not tried again later.
    EXPECT_EQ(count("SELECT count(*) FROM file_removals"), 0);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      if (c.linked) {
        EXPECT_EQ(read_file(elsewhere / name), "someone else's");
        EXPECT_TRUE(fs::exists(moved / name));  // out of reach, never taken for another
      } else if (c.replaced && name == c.replaced) {
        // Only the replaced file stays; the other one of the pair falls through to the last branch
        // and must be gone.
        EXPECT_EQ(read_file(dir / name), "someone else's");
      } else {
        EXPECT_FALSE(fs::exists(dir / name));
      }
    }
  }
}

// A download whose job is still there when the rows go (the queue started it meanwhile, or it
// did not end in time) is stopped once more and deleted in a second round; the rounds end.
TEST_F(DownloadsTest, ADownloadStillRunningWhenTheRowsGoIsDeletedInASecondRound) {
  // The first row is made an unfinished, queued one and given a job; the second stays finished.
  // The delete thus meets one row it can remove at once and one it cannot.
  auto ids = finished_downloads(*store.db, folder("busy"), 2);
  ASSERT_TRUE(store.db->with([&](Conn& c) {
    return c.run("UPDATE downloads SET status = 'queued', completed_at = NULL WHERE id = ?1",
                 ids[0]);
  }));
  // A job that never ends: its entry stays however often it is stopped.
  auto token = engine->start_job(ids[0], [](Engine::StartAs) -> Status { return {}; });
  ASSERT_TRUE(token && *token);
  // Has to return although the job's entry never goes away. Waiting for that entry without a limit
  // would hang here.
  ok("download_delete", {{"ids", ids}, {"deleteFiles", true}});
  EXPECT_EQ(count("SELECT count(*) FROM downloads"), 0);
  // The entry is ended by hand after the row is gone, as the job's function never does it.
  engine->finish_job(ids[0], *token, [] {});
}

// A finished row that took another name or folder would point at a file it did not make. Files
// already lie at both places the patches aim for, and both must survive the delete.
TEST_F(DownloadsTest, AFinishedDownloadIsNeverRenamedOrMovedSoTheDeleteHitsOnlyItsFile) {
  server.serve("/f/done.txt", resource(1000));
  const fs::path dir = folder("fin");
  const fs::path other = folder("elsewhere");
  std::ofstream(dir / "letter.doc") << "someone's letter";
  std::ofstream(other / "done.txt") << "not ours";
  json done =
      ok("download_add",
         {{"input", new_download(server.url("/f/done.txt"), "done.txt", dir.string(), true)}});
  const std::string id = done["id"];
  ASSERT_TRUE(sink.wait_state(id, "complete"));
  // Each field is tried alone, so neither refusal can hide behind the other.
  for (const json& patch : {json{{"fileName", "letter.doc"}}, json{{"saveDir", other.string()}}}) {
    EXPECT_EQ(err("download_update", {{"id", id}, {"patch", patch}})["message"],
              "A finished download can't be renamed or moved.")
        << patch.dump();
  }
  // The fields as they stand may come back with the rest of a form.
  EXPECT_EQ(ok("download_update", {{"id", id},
                                   {"patch",
                                    {{"fileName", "done.txt"},
                                     {"saveDir", dir.string()},
                                     {"description", "kept"}}}})["description"],
            "kept");
  // Deletes after the refused patches, to show that the row still points at its own file.
  ok("download_delete", {{"ids", {id}}, {"deleteFiles", true}});
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(dir / "done.txt"));
  EXPECT_EQ(read_file(dir / "letter.doc"), "someone's letter");
  EXPECT_EQ(read_file(other / "done.txt"), "not ours");
}

// Each case pauses a transfer half-way, changes name, folder or both, and starts it again. The
// partial file has to be at its new place and the transfer has to go on from the kept bytes.
TEST_F(DownloadsTest, ARenamedOrMovedPausedDownloadTakesItsPartialFileAlong) {
  // One connection leaves one continuous piece, so the transfer can go on with a single range.
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  const int64_t size = 600000;
  const fs::path dir = folder("pa");
  const fs::path to = folder("pb");
  struct Case {
    const char* name;
    json patch;
    fs::path part;  // where the partial file must be afterwards
  } cases[] = {
      {"renamed", {{"fileName", "r2.bin"}}, dir / "r2.bin.part"},
      {"moved", {{"saveDir", to.string()}}, to / "m.bin.part"},
      {"both",
       {{"fileName", "b2.bin"}, {"saveDir", (to / "sub").string()}},
       to / "sub" / "b2.bin.part"},
  };
  // In the case "both" the folder "sub" is not made by the test, so the update has to create it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/p/{}", c.name);
    ovik::test::Resource stalling = resource(size);
    stalling.fault_times = 2;  // the probe and the first ranged request
    stalling.stall_after = 250000;
    stalling.stall_for = std::chrono::seconds(60);
    server.serve(path, stalling);
    // The first letter of the case's name: r.bin, m.bin and b.bin. That is why "moved", which
    // keeps its name, expects m.bin.part.
    const std::string first_name = std::string(c.name).substr(0, 1) + ".bin";
    json d = ok("download_add",
                {{"input", new_download(server.url(path), first_name, dir.string(), true)}});
    const std::string id = d["id"];
    ASSERT_TRUE(sink.wait_for([&](const std::string& name, const json& p) {
      return name == "download:progress" && p["id"] == id && p["downloadedBytes"] >= 250000;
    }));
    ok("download_pause", {{"ids", {id}}});
    server.release_stalls();
    ASSERT_TRUE(sink.wait_for([&](const std::string& name, const json& p) {
      return name == "download:state" && p["id"] == id && p["status"] == "paused";
    }));
    // The job may still be at work when the state event is out, so the test lets it end before it
    // reads the row and touches the partial file.
    ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    const int64_t kept = row(id).downloaded_bytes;
    ASSERT_GT(kept, 0);

    json patched = ok("download_update", {{"id", id}, {"patch", c.patch}});
    // The row must follow the file: with the old path in it, the next start would not find what
    // was kept.
    EXPECT_EQ(patched["tempPath"], c.part.string());
    EXPECT_FALSE(fs::exists(dir / (first_name + ".part")));
    EXPECT_TRUE(fs::exists(c.part));
    EXPECT_EQ(patched["downloadedBytes"], kept);

    // The server remembers the requests from before the pause; only those from this place on
    // belong to the second start.
    const size_t before = server.requests_for(path).size();
    ok("download_start", {{"ids", {id}}});
    ASSERT_TRUE(sink.wait_state(id, "complete"));
    ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    const Download done = row(id);
    EXPECT_EQ(read_file(fs::path(done.save_dir) / done.file_name),
              ovik::test::pattern_bytes(0, size));
    auto reqs = server.requests_for(path);
    for (size_t i = before; i < reqs.size(); ++i) {
      const std::string range = reqs[i].header("Range").value_or("none");
      if (range != "bytes=0-0") {
        // Ends of a range are inclusive, hence size - 1. With 250,000 bytes kept, the request is
        // "bytes=250000-599999". The one-byte range skipped above is the probe.
        EXPECT_EQ(range, fmt::format("bytes={}-{}", kept, size - 1));
      }
    }
    EXPECT_FALSE(fs::exists(c.part));
  }
  // Nothing of the old names is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(fs::path(store.dir.path())))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Renamed onto the name of a finished download of the same size, a paused download never takes
// that file for its own once its partial file is gone: it fetches its own and completes under
// the next free name, and deleting the finished one with its file leaves it whole. Nor does a
// rename move or remove a file at its partial file's path that is not the download's.
TEST_F(DownloadsTest, ADownloadRenamedOntoAFinishedOnesNameKeepsToItsOwnFile) {
  // Keeps each paused download to one piece that begins at the start of the file.
  ASSERT_TRUE(set_setting(*store.db, "connections_per_download", "1"));
  const int64_t size = 600000;
  const fs::path dir = folder("onto");
  server.serve("/onto/a", resource(size));
  json a = ok("download_add",
              {{"input", new_download(server.url("/onto/a"), "a.bin", dir.string(), true)}});
  ASSERT_TRUE(sink.wait_state(a["id"], "complete"));
  // A download paused half-way, its partial file noted.
  auto paused = [&](const std::string& name) {
    ovik::test::Resource stalling = resource(size);
    stalling.fault_times = 2;  // the probe and the first ranged request
    stalling.stall_after = 250000;
    stalling.stall_for = std::chrono::seconds(60);
    server.serve("/onto/" + name, stalling);
    json d = ok("download_add",
                {{"input", new_download(server.url("/onto/" + name), name, dir.string(), true)}});
    const std::string id = d["id"];
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return an id.
    EXPECT_TRUE(sink.wait_for([&](const std::string& n, const json& p) {
      return n == "download:progress" && p["id"] == id && p["downloadedBytes"] >= 250000;
    }));
    ok("download_pause", {{"ids", {id}}});
    // Waits until the server has reached its stall, so that the release just after it has
    // something to let go.
    EXPECT_TRUE(server.wait_stalled(1));
    server.release_stalls();
    EXPECT_TRUE(sink.wait_state(id, "paused"));
    EXPECT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    return id;
  };

  const std::string b = paused("b.bin");
  // The finished a.bin already exists, yet the rename is accepted: while the download is
  // unfinished, only "a.bin.part" is in use on disk.
  ok("download_update", {{"id", b}, {"patch", {{"fileName", "a.bin"}}}});
  fs::remove(dir / "a.bin.part");  // a cleaner takes the partial file
  // With the partial file gone, a.bin has just the size this download expects. Taking it for the
  // result would leave two rows with one file.
  ok("download_start", {{"ids", {b}}});
  ASSERT_TRUE(sink.wait_state(b, "complete"));
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_EQ(row(b).file_name, "a (2).bin");
  // Deletes the finished one with its file. Had the second download adopted a.bin, its content
  // would go here.
  ok("download_delete", {{"ids", {a["id"]}}, {"deleteFiles", true}});
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(dir / "a.bin"));
  EXPECT_EQ(read_file(dir / "a (2).bin"), ovik::test::pattern_bytes(0, size));

  const std::string c = paused("c.bin");
  // The path noted in the row stays, but another file now lies there, so the rename has to check
  // identity before it moves anything.
  fs::remove(dir / "c.bin.part");
  std::ofstream(dir / "c.bin.part") << "someone else's";
  json renamed = ok("download_update", {{"id", c}, {"patch", {{"fileName", "c2.bin"}}}});
  // The download's own bytes are lost, so the row forgets the partial file and counts from 0
  // again.
  EXPECT_TRUE(renamed["tempPath"].is_null());
  EXPECT_EQ(renamed["downloadedBytes"], 0);
  EXPECT_EQ(read_file(dir / "c.bin.part"), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "c2.bin.part"));
}

// Goes through refusals first, then accepted changes, on one download that is never started.
TEST_F(DownloadsTest, UpdateChecksWhatItStores) {
  const std::string dir = folder("up").string();
  json d = ok("download_add", {{"input", new_download("http://x.example/a.bin", "a.bin", dir)}});
  const std::string id = d["id"];
  struct Case {
    json patch;
    const char* code;
    // Null where the text comes from the store; only the code is checked then.
    const char* message;
  } refused[] = {
      {{{"url", "mailto:x"}}, "invalid_url", "That doesn't look like a link."},
      {{{"fileName", " .. "}}, "other", "Give the file a name."},
      {{{"saveDir", "   "}}, "other", "Choose a folder to save to."},
      {{{"saveDir", "rel/dir"}}, "other", "Choose a folder to save to."},
      {{{"categoryId", "none"}}, "db", nullptr},
  };
  for (auto& c : refused) {
    json e = err("download_update", {{"id", id}, {"patch", c.patch}});
    EXPECT_EQ(e["code"], c.code) << c.patch.dump();
    if (c.message) {
      EXPECT_EQ(e["message"], c.message);
    }
  }
  // None of the refused patches may have changed the row in part.
  EXPECT_EQ(row(id).file_name, "a.bin");

  // The characters "/", ":" and "?" each become "_", so a name with "../" stays a plain file name
  // and cannot lead out of the folder.
  json renamed = ok("download_update",
                    {{"id", id}, {"patch", {{"fileName", "../up/b:c?.bin"}, {"saveDir", dir}}}});
  EXPECT_EQ(renamed["fileName"], ".._up_b_c_.bin");
  // A patch may also come as an array in field order. The fourth of its five places is the
  // description; null means that a field is not changed.
  EXPECT_EQ(
      ok("download_update",
         {{"id", id},
          {"patch", json::array({nullptr, nullptr, nullptr, "note", nullptr})}})["description"],
      "note");

  // Puts the download in the state a server's 403 leads to, so that the new link has something to
  // recover from.
  ASSERT_TRUE(set_download_status(*store.db, id, DownloadStatus::NeedsRefresh,
                                  AppError::needs_refresh(403)));
  // A new link makes the download paused and drops the address found through the old one. The
  // error code stays on the record.
  json relinked = ok("download_update", {{"id", id}, {"patch", {{"url", "http://y.example/b"}}}});
  EXPECT_EQ(relinked["status"], "paused");
  EXPECT_TRUE(relinked["finalUrl"].is_null());
  EXPECT_EQ(relinked["errorCode"], "needs_refresh");
  EXPECT_EQ(err("download_update", {{"id", "nope"}, {"patch", json::object()}})["code"],
            "not_found");
  // None of these updates sends a state event, not even the new link, which changes the status.
  EXPECT_EQ(sink.count("download:state"), 0u);
}

TEST_F(DownloadsTest, RowsByIdsAndCatchesDiscardedTogether) {
  const std::string dir = folder("b").string();
  std::vector<std::string> ids;
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    ids.push_back(
        ok("download_add", {{"input", new_download("http://x.example/f", name, dir)}})["id"]);
  // Gives the rows creation times 0, 1 and 2. Rows added within the same millisecond would
  // otherwise share one, and the paging below goes by this time.
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(store.db->with([&](Conn& c) {
      return c.run("UPDATE downloads SET created_at = ?1 WHERE id = ?2", int64_t(i), ids[i]);
    }));
  const json all = ok("download_list", json::object());
  // The answer is in the list's order; an unknown id is left out and one asked for twice comes
  // once.
  EXPECT_EQ(ok("download_list_by_ids", {{"ids", {ids[0], "nope", ids[2], ids[0]}}}),
            json::array({all[0], all[2]}));
  // The list in pages: from the start, then after the last one read.
  const json first =
      ok("download_list_page", {{"afterCreatedAt", nullptr}, {"afterId", nullptr}, {"limit", 2}});
  EXPECT_EQ(first, json::array({all[0], all[1]}));
  // The place to go on from is the pair of time and id of the last row read. Pages of two split
  // three rows into two and one.
  EXPECT_EQ(
      ok("download_list_page",
         {{"afterCreatedAt", first[1]["createdAt"]}, {"afterId", first[1]["id"]}, {"limit", 2}}),
      json::array({all[2]}));

  const std::string kept = catch_of("http://x.example/kept");
  const std::string a = catch_of("http://x.example/a"), b = catch_of("http://x.example/b");
  // The unknown id stands in the middle, so the catch after it shows that discarding goes on.
  EXPECT_TRUE(ok("catch_discard_many", {{"catchIds", {a, "never", b}}}).is_null());
  EXPECT_FALSE(engine->take_catch(a));
  EXPECT_FALSE(engine->take_catch(b));
  // A catch that was not named stays pending.
  EXPECT_TRUE(engine->take_catch(kept));
}

TEST_F(DownloadsTest, ManageCommandsAndUnknownIds) {
  const std::string dir = folder("m").string();
  json a = ok("download_add", {{"input", new_download("http://x.example/a.pdf", "a.pdf", dir)}});
  // The refused value must not announce a queue change, which the count of 0 checks.
  EXPECT_EQ(err("download_set_priority", {{"ids", {a["id"]}}, {"priority", 3}})["message"],
            "Unknown priority.");
  EXPECT_EQ(sink.count("queue:changed"), 0u);
  // Unlike start and pause, this command passes over an unknown id and changes the rest. One event
  // goes out for the whole call.
  ok("download_set_priority", {{"ids", {a["id"], "unknown"}}, {"priority", -2}});
  EXPECT_EQ(row(a["id"]).priority, -2);
  EXPECT_EQ(sink.count("queue:changed"), 1u);

  json detail = ok("download_get", {{"id", a["id"]}});
  EXPECT_EQ(detail["download"]["id"], a["id"]);
  // A download that never started has no segments, and the page gets an empty list and not null.
  EXPECT_EQ(detail["segments"], json::array());

  EXPECT_EQ(err("file_open", {{"id", a["id"]}})["message"], "The file isn't finished yet.");
  // With no finished file to point at, the folder is shown instead.
  ok("file_reveal", {{"id", a["id"]}});
  EXPECT_EQ(app->revealed_paths, std::vector<std::string>{dir});

  // Commands that take a single id all answer an unknown one with the same error object.
  for (const char* name : {"download_get", "file_open", "file_reveal", "progress_window_open"})
    EXPECT_EQ(err(name, {{"id", "nope"}}),
              json::parse(R"({"code":"not_found","message":"Not found."})"))
        << name;
  EXPECT_EQ(err("download_start", {{"ids", {"nope"}}})["code"], "not_found");
  EXPECT_EQ(err("download_pause", {{"ids", {"nope"}}})["code"], "not_found");
  EXPECT_EQ(err("download_refresh", {{"id", "nope"}, {"catchId", catch_of("http://x/y")}})["code"],
            "not_found");
  // Stopping everything while nothing runs is a success with a null answer.
  EXPECT_TRUE(ok("download_stop_all", json::object()).is_null());
}

// A store of the release before downloads noted their files: at the first start each row notes
// the file at its path as its own, or that none is there. So a delete with files still removes
// what that release wrote, and a file that comes to such a path later is never taken for one.
TEST(DownloadsOfAnEarlierRelease, NoteTheirFilesAtTheFirstStart) {
  ovik::test::TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files);
  {
    // Opened in a scope of its own, so this handle is closed before the same file is opened again
    // as a current store.
    auto old = ovik::test::store_at_version(dir / "downloads.db", 7);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->with([&](Conn& c) {
      // Three rows with no file identity: one finished, one paused with a partial file, and one
      // finished whose file is missing.
      return c.exec(fmt::format(
          "INSERT INTO downloads (id, url, file_name, save_dir, temp_path, status, completed_at, "
          "created_at, updated_at) VALUES "
          "('old', 'http://x.example/a', 'old.bin', '{0}', NULL, 'complete', 1, 1, 1),"
          "('half', 'http://x.example/b', 'half.bin', '{0}', '{0}/half.bin.part', 'paused', "
          "NULL, 1, 1),"
          "('gone', 'http://x.example/c', 'gone.bin', '{0}', NULL, 'complete', 1, 1, 1)",
          files.string()));
    }));
  }
  std::ofstream(files / "old.bin") << "finished";
  std::ofstream(files / "half.bin.part") << "half";
  // The two files are in place before this and the third comes only after the engine exists. The
  // first start therefore sees two files and one gap.
  auto db = open_database(dir / "downloads.db", dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  Sink sink;
  auto engine = Engine::create(sink, *db).value();
  std::ofstream(files / "gone.bin") << "someone else's";  // after the first start

  // The row "gone" names the path of an existing file by now, but the gap noted earlier keeps the
  // delete away from it.
  ASSERT_TRUE(delete_downloads(engine, {"old", "half", "gone"}, true));
  ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(files / "old.bin"));
  EXPECT_FALSE(fs::exists(files / "half.bin.part"));
  EXPECT_EQ(read_file(files / "gone.bin"), "someone else's");
  // This test has no fixture to wind things up, so it stops the engine itself while the sink and
  // the store still exist.
  engine->shutdown();
}

}  // namespace
}  // namespace ovik::app::test
