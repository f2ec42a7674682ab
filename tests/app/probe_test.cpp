/*
 * Runs link probes against a local HTTP server and checks the record that comes back. Some tests
 * send download_probe through the dispatcher, so the request, the server's answer and the store
 * all take part; others hand build_probe_result a ready outcome, with or without a browser's
 * report, and need no server. The rest cover what surrounds that record: the category rules that
 * choose a folder, the free name that must agree with a later add, and the exact JSON text in both
 * forms.
 */
#include "app/commands/probe.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "downloads_fixture.hpp"
#include "net/file_names.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "support/account_fixture.hpp"
#include "support/http_server.hpp"
#include "support/wait_until.hpp"

namespace ovik::app::test {
namespace {

using json = nlohmann::json;

class ProbeTest : public CommandsTest {
 protected:
  // A name that isn't in the store gives "", so a comparison with a real id fails as a plain
  // mismatch.
  std::string category_id(std::string_view name) {
    auto categories = list_categories(*store.db);
    for (auto& c : *categories)
      if (c.name == name) return c.id;
    return "";
  }
  ovik::test::HttpServer server;
};

TEST_F(ProbeTest, TypedLinkGivesNameSizeTypeCategoryAndUnfinishedTwin) {
  server.serve("/files/Report.PDF", resource(5000, "application/pdf"));
  // An unfinished download of the same name and size elsewhere, with bytes fetched.
  NewDownloadRow twin =
      download_row("twin", "http://old.example/Report.PDF", "report.pdf", folder("old").string());
  // The size has to equal the 5000 bytes served above for the twin to be found. The names differ
  // in case, Report.PDF against report.pdf, and still match.
  twin.size_bytes = 5000;
  ASSERT_TRUE(insert_download(*store.db, twin));
  ASSERT_TRUE(set_download_status(*store.db, "twin", DownloadStatus::Paused));
  // Both ends are inclusive, so 0 to 4999 covers all 5000 bytes. The insert comes first because
  // progress is saved against what it returns for the new segment.
  auto seg = insert_segments(*store.db, "twin", {{0, 4999}});
  ASSERT_TRUE(save_download_progress(*store.db, "twin", {{seg->front(), 100}}));

  // The blanks around the link are deliberate: the answer's url must come back trimmed.
  json r = ok("download_probe", {{"url", "  " + server.url("/files/Report.PDF") + " "}});
  EXPECT_EQ(r["url"], server.url("/files/Report.PDF"));
  EXPECT_EQ(r["fileName"], "Report.PDF");
  EXPECT_EQ(r["sizeBytes"], 5000);
  EXPECT_EQ(r["resumable"], true);
  EXPECT_EQ(r["mimeType"], "application/pdf");
  EXPECT_EQ(r["etag"], "\"v1\"");
  EXPECT_EQ(r["categoryId"], category_id("Documents"));
  EXPECT_EQ(r["saveDir"], (store.download_root / "Documents").string());
  EXPECT_TRUE(r["freeBytes"].is_null());
  EXPECT_TRUE(r["catchId"].is_null());
  EXPECT_EQ(r["refreshCandidate"]["id"], "twin");
  EXPECT_TRUE(r["probeError"].is_null());
  // The probe asks for a single byte, 0 to 0 inclusive. In HTTP a partial answer to that carries
  // the full size in Content-Range, so size and resumability are learnt without fetching the body.
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=0-0");
}

TEST_F(ProbeTest, TheProbeCarriesTheSiteLoginOfTheLinksHost) {
  // Both host names reach the same server, so only the host as written in the link can decide
  // which account is used. The first account names no kind and is still sent as a Basic header; it
  // sets no user agent either, so the program's own goes out.
  ovik::test::add_account(*store.db,
                          {.id = "ip", .host = "127.0.0.1", .username = "ann", .secret = "pw1"});
  ovik::test::add_account(*store.db, {.id = "lo",
                                      .host = "localhost",
                                      .kind = SiteAuthKind::Cookies,
                                      .secret = "sid=L",
                                      .user_agent = "Browser/1"});
  server.serve("/f.bin", resource(100, "application/octet-stream"));
  const struct {
    std::string link;
    // An empty optional here demands that the header is absent, which shows that neither account
    // leaks into the other's request.
    std::optional<std::string> authorization, cookie, user_agent;
  } cases[] = {
      {server.url("/f.bin"), "Basic YW5uOnB3MQ==", std::nullopt, "OVIK/0.1.0"},
      {fmt::format("http://localhost:{}/f.bin", server.port()), std::nullopt, "sid=L", "Browser/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ok("download_probe", {{"url", c.link}});
    // The server keeps the requests of earlier cases too, so the last one belongs to the probe
    // just made.
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.header("Authorization"), c.authorization);
    EXPECT_EQ(seen.header("Cookie"), c.cookie);
    EXPECT_EQ(seen.header("User-Agent"), c.user_agent);
  }
}

// Through the command a failed probe is an error answer, whereas build_probe_result given a failed
// outcome still returns a record, with probe_error filled. A 403 becomes needs_refresh, and an ftp
// link is refused as invalid_url.
TEST_F(ProbeTest, FailedProbeIsTheCommandsFailure) {
  server.handle("/gone", [](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
    out.send_head(403, {"Content-Length: 0"});
  });
  EXPECT_EQ(err("download_probe", {{"url", server.url("/gone")}})["code"], "needs_refresh");
  EXPECT_EQ(err("download_probe", {{"url", "ftp://x/y"}})["code"], "invalid_url");
}

// The four fields of a caught download's message that a probe result reads.
struct Hint {
  std::optional<std::string> file_name;
  std::optional<int64_t> size;
  std::optional<std::string> mime;
  std::optional<std::string> page_url;
  // The address is fixed to the trimmed form of the link used in the next test, so a case varies
  // nothing but the optional fields.
  bridge::CatchMsg msg() const {
    return {.url = "http://h.example/get?id=1",
            .page_url = page_url,
            .file_name = file_name,
            .mime = mime,
            .size = size};
  }
};

TEST_F(ProbeTest, BrowserReportFillsWhatTheProbeLacks) {
  const std::string link = " http://h.example/get?id=1 ";
  struct Case {
    const char* what;
    // Holds either a probe's findings or its error, so one table covers both.
    Result<ProbeInfo> outcome;
    Hint report;
    std::string name;
    std::optional<int64_t> size;
    std::optional<std::string> mime;
  };
  ProbeInfo plain = probe_info("http://h.example/f", "download");
  ProbeInfo named = probe_info("http://h.example/f", "real.zip", 7);
  ProbeInfo bare = probe_info("http://h.example/f", "README");
  // Each field is settled by itself. "download" is too generic and "README" has no extension, so
  // both give way to the browser's name, while "real.zip" stays and its 7 bytes win over the
  // reported 99. Reported sizes of 0 and -5 count as unknown, and " ... " leaves no usable name,
  // so "download" remains.
  Case cases[] = {
      {"failed probe",
       fail(AppError::needs_refresh(403)),
       {"Song.mp3", 900, "audio/mpeg", "http://page/"},
       "Song.mp3",
       900,
       "audio/mpeg"},
      {"generic name", plain, {"a.pdf", 0, std::nullopt, {}}, "a.pdf", {}, {}},
      {"no extension", bare, {"b.txt", -5, "text/plain", {}}, "b.txt", {}, "text/plain"},
      {"server name wins", named, {"other.pdf", 99, {}, {}}, "real.zip", 7, {}},
      {"unsafe browser name", plain, {" ... ", {}, {}, {}}, "download", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bridge::CatchMsg m = c.report.msg();
    ProbeResult r = build_probe_result(*engine, link, c.outcome, &m, "c1");
    EXPECT_EQ(r.file_name, c.name);
    EXPECT_EQ(r.size_bytes, c.size);
    EXPECT_EQ(r.mime_type, c.mime);
    EXPECT_EQ(r.catch_id, "c1");
    EXPECT_EQ(r.url, "http://h.example/get?id=1");
  }
  const bridge::CatchMsg first = cases[0].report.msg();
  ProbeResult failed = build_probe_result(*engine, link, cases[0].outcome, &first, {});
  // A failed probe has no address of its own to give, so final_url is the link exactly as passed
  // in, blanks included, although url is trimmed.
  EXPECT_EQ(failed.final_url, link);
  EXPECT_FALSE(failed.resumable);
  EXPECT_EQ(failed.probe_error, "The link has expired or needs a login (server answered 403).");
  EXPECT_EQ(failed.page_url, "http://page/");
  // The category follows the name finally chosen: Song.mp3 came from the report, and that puts the
  // download in Music.
  EXPECT_EQ(failed.category_id, category_id("Music"));
}

// Four probes of a server that doesn't answer fill a pool of four; the other commands still run.
TEST_F(ProbeTest, ProbesWaitingOnAServerNeverHoldUpOtherCommands) {
  std::promise<void> open_gate;
  // Shared because several handler calls wait on it at once, each through the handler's own copy;
  // a plain future can't be copied.
  std::shared_future<void> gate = open_gate.get_future().share();
  server.handle("/silent", [gate](const ovik::test::SeenRequest&, ovik::test::Responder& out) {
    // The limit lets the handler return even if the gate is never opened. It is far longer than
    // the 20-second waits below, so a probe can't be answered early by running out of time.
    gate.wait_for(std::chrono::minutes(5));
    out.send_head(404, {"Content-Length: 0"});
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  // The callbacks may run on pool threads, so they write under mu. They copy tag, a parameter that
  // is gone once record returns, but refer to mu, cv and answers, which are declared before the
  // pool and so are destroyed after it.
  auto record = [&](std::string tag) {
    return [&, tag](Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(tag + (a.kind == Answer::Kind::Ok ? " ok" : " failed"));
      cv.notify_all();
    };
  };
  Runtime pool(4);  // the shell's
  Dispatcher d(table, [&](std::function<void()> f) { pool.spawn(std::move(f)); });
  for (int i = 0; i < 4; ++i)
    d.dispatch(
        Call{"download_probe", json{{"url", server.url("/silent")}}.dump(), app, record("probe")});
  // All four wait on the server before the next command comes.
  ovik::test::wait_until([&] { return server.requests_for("/silent").size() >= 4; });
  ASSERT_EQ(server.requests_for("/silent").size(), 4u);
  const std::string dir = folder("in").string();
  d.dispatch(Call{"download_add",
                  json{{"input", new_download("http://x.example/a.bin", "a.bin", dir)}}.dump(), app,
                  record("add")});
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !answers.empty(); }));
  // The exact list also shows that no probe has answered while the gate is shut.
  EXPECT_EQ(answers, std::vector<std::string>{"add ok"});
  lock.unlock();
  open_gate.set_value();
  lock.lock();
  // Four failed probes and the add make five. Waiting for them also keeps the locals that the
  // callbacks refer to alive until the last has reported.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 5; }));
}

// The twin has the same name and even the same link, and its status counts as unfinished, so the
// missing size is what rules it out.
TEST_F(ProbeTest, UnknownSizeNeverOffersATwin) {
  NewDownloadRow twin = download_row("t", "http://x/a.bin", "a.bin", "/d");
  ASSERT_TRUE(insert_download(*store.db, twin));
  ASSERT_TRUE(set_download_status(*store.db, "t", DownloadStatus::NeedsRefresh));
  ProbeInfo info = probe_info("http://x/a.bin", "a.bin");
  EXPECT_FALSE(build_probe_result(*engine, "http://x/a.bin", info, nullptr, {}).refresh_candidate);
}

TEST(CategoryRules, ExtensionsAndTheDefault) {
  // The order matters: Music stands first for the fallback check at the end, and General last so
  // that it can be popped. Extensions are listed in mixed case because matching must ignore case.
  std::vector<Category> cats = {{"m", "Music", {"mp3"}, "/m"},
                                {"d", "Documents", {"txt", "PDF"}, "/d"},
                                {"c", "Compressed", {"zip", "RAR", "7z"}, "/c"},
                                {"s", "Splits", {"002"}, "/s"},
                                {"g", "General", {}, "/g"}};
  // A file's own last extension is tried first, so b.7z.002 goes to Splits. Nobody claims 001, so
  // b.7z.001 is read as a part and its 7z leads to Compressed. Only archives have parts, hence
  // x.mp3.001 is not Music. After z come exactly two digits, after r two or three: z1, z100, r1
  // and r1000 all end in General.
  struct Case {
    const char* name;
    const char* category;  // after the fallback
  } cases[] = {{"Report.PDF", "d"},
               {"a.tar.mp3", "m"},
               {"README", "g"},
               {".hidden", "g"},
               {"x.unknown", "g"},
               // The parts of a split archive go with their archive...
               {"b.7z.001", "c"},
               {"b.ZIP.003", "c"},
               {"b.rar.010", "c"},
               {"p.z01", "c"},
               {"p.Z99", "c"},
               {"v.r00", "c"},
               {"v.R123", "c"},
               // ...unless a category claims their own extension.
               {"b.7z.002", "s"},
               // Names that only look alike are not parts.
               {"x.001", "g"},
               {"x.mp3.001", "g"},
               {".7z.001", "g"},
               {"x.z1", "g"},
               {"x.z100", "g"},
               {"x.r1", "g"},
               {"x.r1000", "g"},
               {"x.rxx", "g"},
               {"x.", "g"}};
  for (auto& c : cases) {
    // category_for_file gives nothing when no rule applies; the caller supplies the default, as
    // here.
    auto found = category_for_file(cats, c.name);
    EXPECT_EQ(found ? found->id : default_category(cats)->id, c.category) << c.name;
  }
  cats.pop_back();
  EXPECT_EQ(default_category(cats)->id, "m");  // no "General": the first
  EXPECT_EQ(default_category({}).error().message(), "No categories set up.");
}

// default_category fails on an empty list, but build_probe_result turns that into an empty id and
// folder, so the rest of the result still reaches the user.
TEST_F(ProbeTest, WithoutCategoriesTheProbeStillAnswers) {
  ASSERT_TRUE(store.db->with([](Conn& c) { return c.run("DELETE FROM categories"); }));
  ProbeInfo info = probe_info("http://x/a.pdf", "a.pdf");
  ProbeResult r = build_probe_result(*engine, "http://x/a.pdf", info, nullptr, {});
  EXPECT_EQ(r.category_id, "");
  EXPECT_EQ(r.save_dir, "");
}

TEST_F(ProbeTest, TheFreeNameIsTheNameTheAddGives) {
  const std::string dir = folder("out").string();
  { std::ofstream(folder("out") / "medium50.bin") << "x"; }
  ASSERT_TRUE(insert_download(*store.db, download_row("w", "http://x/w", "waiting.bin", dir)));
  ASSERT_TRUE(set_download_status(*store.db, "w", DownloadStatus::Paused));
  // Names are compared without regard to case, so Waiting.bin collides with waiting.bin but keeps
  // its typed capitals in the new name. A name that is merely sanitized doesn't count as taken.
  const struct {
    std::string typed, expected;
    bool taken;
  } cases[] = {
      {"medium50.bin", "medium50 (2).bin", true},  // on disk
      {"Waiting.bin", "Waiting (2).bin", true},    // held by an unfinished download
      {"fresh.bin", "fresh.bin", false},
      {"a/b.bin", sanitize_file_name("a/b.bin"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Has to be asked before the add: the add takes the name, and the same question afterwards
    // would get another answer. With startNow false nothing is fetched from the made-up host.
    json free = ok("download_free_name", {{"fileName", c.typed}, {"saveDir", dir}});
    EXPECT_EQ(free, json({{"fileName", c.expected}, {"taken", c.taken}}));
    json input = {{"url", "http://x/" + c.typed},
                  {"fileName", c.typed},
                  {"saveDir", dir},
                  {"startNow", false}};
    EXPECT_EQ(ok("download_add", {{"input", input}})["fileName"], c.expected);
  }
  // A folder that the add refuses: the name comes back as it is; the add says what is wrong.
  EXPECT_EQ(ok("download_free_name", {{"fileName", "medium50.bin"}, {"saveDir", "out"}}),
            json({{"fileName", "medium50.bin"}, {"taken", false}}));
}

// Pins names, order and nulls of the record. Fields left empty must appear as null, not be
// dropped.
TEST(ProbeResultJson, BothFormsMatchTheirGoldenText) {
  Download d;
  d.id = "d1";
  d.url = "http://x/a";
  d.file_name = "a";
  d.save_dir = "/s";
  d.status = DownloadStatus::Paused;
  d.created_at = 5;
  ProbeResult r{.url = "http://x/a",
                .final_url = "http://x/b",
                .file_name = "a",
                .size_bytes = 10,
                .resumable = true,
                .mime_type = "text/plain",
                .etag = {},
                .last_modified = "Mon",
                .category_id = "c",
                .save_dir = "/s",
                .free_bytes = {},
                .catch_id = "k",
                .page_url = {},
                .refresh_candidate = d,
                .probe_error = {}};
  // ordered_json keeps the order in which fields are written, so this text pins that order too.
  nlohmann::ordered_json reply = r;
  EXPECT_EQ(reply.dump(),
            R"({"url":"http://x/a","finalUrl":"http://x/b","fileName":"a","sizeBytes":10,)"
            R"("resumable":true,"mimeType":"text/plain","etag":null,"lastModified":"Mon",)"
            R"("categoryId":"c","saveDir":"/s","freeBytes":null,"catchId":"k","pageUrl":null,)"
            R"("refreshCandidate":{"id":"d1","url":"http://x/a","finalUrl":null,)"
            R"("referrer":null,"pageUrl":null,"fileName":"a","saveDir":"/s","tempPath":null,)"
            R"("categoryId":null,"queueId":null,"sizeBytes":null,"downloadedBytes":0,)"
            R"("status":"paused","resumable":null,"etag":null,"lastModified":null,)"
            R"("mimeType":null,"userAgent":null,"packageId":null,"priority":0,"host":null,)"
            R"("description":"","maxConnections":null,"errorCode":null,"errorMessage":null,)"
            R"("createdAt":5,"startedAt":null,"completedAt":null,"retryCount":0,)"
            R"("nextRetryAtMs":null},"probeError":null})");
  // The plain json value sorts its keys, in the nested download as well, so the same content reads
  // alphabetically.
  EXPECT_EQ(probe_result_to_value(r).dump(),
            R"({"catchId":"k","categoryId":"c","etag":null,"fileName":"a",)"
            R"("finalUrl":"http://x/b","freeBytes":null,"lastModified":"Mon",)"
            R"("mimeType":"text/plain","pageUrl":null,"probeError":null,)"
            R"("refreshCandidate":{"categoryId":null,"completedAt":null,"createdAt":5,)"
            R"("description":"","downloadedBytes":0,"errorCode":null,"errorMessage":null,)"
            R"("etag":null,"fileName":"a","finalUrl":null,"host":null,"id":"d1",)"
            R"("lastModified":null,"maxConnections":null,"mimeType":null,"nextRetryAtMs":null,)"
            R"("packageId":null,"pageUrl":null,"priority":0,"queueId":null,"referrer":null,)"
            R"("resumable":null,"retryCount":0,"saveDir":"/s","sizeBytes":null,"startedAt":null,)"
            R"("status":"paused",)"
            R"("tempPath":null,"url":"http://x/a","userAgent":null},"resumable":true,)"
            R"("saveDir":"/s","sizeBytes":10,"url":"http://x/a"})");
}

}  // namespace
}  // namespace ovik::app::test
