// Update checks and installation against an update server on 127.0.0.1, with artifacts signed
// by the real minisign program under keys made here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/minisign.hpp"
#include "app/update.hpp"
#include "downloads_fixture.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"
#include "support/test_clock.hpp"

// Checks that an update is found, verified and installed, and that a bad one leaves the programs
// as they were. The fixture builds a signed release out of small shell scripts and serves its
// manifest and package from a local server whose address reaches the app through an environment
// variable. Tests change the fixture's fields, run the update commands and then execute the
// programs to see which version is in place. A few tests call the updater directly, to reach
// checks or limits that the commands don't expose. Signing and packing are done by the real
// minisign and tar, started through run().
extern char** environ;

namespace ovik::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a program with an argument vector (never a shell); its exit code and standard output.
std::pair<int, std::string> run(std::vector<std::string> argv) {
  // The pipe carries the child's standard output back. Its errors go to /dev/null, so a failing
  // tool shows up only by its exit code.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  // posix_spawnp wants a null-terminated array of writable pointers. They point into argv's own
  // strings, which live until this function returns because argv was taken by value.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The parent's write end had to be closed first: read reports the end of the output only once
  // nobody holds that end open.
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(pipefd[0]);
  // A program that couldn't be started leaves no child to wait for, so this returns before
  // waitpid.
  if (rc != 0) return {-1, ""};
  // The output is read to its end before waiting. The other way round, a child that fills the pipe
  // would block on writing while the parent blocks on its exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1, the same as one that never
  // started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The script prints the given words, so running an installed program tells which release it came
// from. The words go into the script unquoted and must stay plain. The stream is a temporary,
// closed at the end of its statement, so the file is complete before anything runs it.
void write_program(const fs::path& p, const std::string& says) {
  std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string b64(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Holds the paths of the key files, not the keys; minisign reads the secret one from disk at each
// signing.
struct Key {
  fs::path pub, sec;
};

Key make_key(const fs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pub"), dir / (name + ".sec")};
  // -W makes a key without a password. With one, minisign would ask for it here and at each
  // signing.
  EXPECT_EQ(run({"minisign", "-G", "-W", "-p", k.pub, "-s", k.sec}).first, 0);
  return k;
}

// The signature file of `file` by `key`, its trusted comment naming the release.
std::string sign(const Key& key, const fs::path& file, const std::string& comment = "ovik 0.2.0",
                 std::vector<std::string> extra = {}) {
  // The signature lands beside the file, and signing the same file again writes to the same path.
  // Callers therefore use the returned text, which a later signing doesn't change.
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", key.sec, "-m",
                                file,       "-x", sig,  "-t",    comment};
  // Extra arguments come last, for instance "-l" for the legacy signature format.
  argv.insert(argv.end(), extra.begin(), extra.end());
  EXPECT_EQ(run(argv).first, 0);
  return read_file(sig);
}

// SetUp leaves a release that is newer, correctly signed and ready in memory, but its package
// isn't served until a test calls serve_artifact. Each test then spoils or swaps the one thing it
// is about.
class UpdateTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    keys = std::make_unique<ovik::test::TempDir>();
    trusted = make_key(keys->path(), "trusted");
    stranger = make_key(keys->path(), "stranger");
    // The setting holds JSON, so the base64 of the whole public key file is dumped as a quoted
    // string.
    ASSERT_TRUE(
        set_setting(*store.db, kUpdaterPubkeySetting, json(b64(read_file(trusted.pub))).dump()));

    programs = folder("programs");
    write_program(programs / "ovik", "old ovik");
    write_program(programs / "ovik-host", "old host");
    // The app's program path decides which folder an install replaces files in, so the tests work
    // on these scripts and not on the test binary.
    app->program = programs / "ovik";

    // The release: new programs packed and signed.
    fs::path packed = folder("release");
    write_program(packed / "ovik", "new ovik 0.2.0");
    write_program(packed / "ovik-host", "new host 0.2.0");
    artifact_file = keys->path() / "ovik-0.2.0.tar.gz";
    // -C makes the entries bare names, "ovik" and "ovik-host", as opposed to full paths of the
    // temporary folder.
    ASSERT_EQ(run({"tar", "-czf", artifact_file, "-C", packed, "ovik", "ovik-host"}).first, 0);
    artifact = read_file(artifact_file);
    signature = sign(trusted, artifact_file);

    // The body is made anew for each request, so a test changes the next answer just by assigning
    // version, signature or artifact_url.
    server.handle("/updates/latest.json",
                  [this](const ovik::test::SeenRequest&, ovik::test::Responder& r) {
                    std::string body = manifest_text.empty() ? manifest().dump() : manifest_text;
                    r.send_head(200, {"Content-Type: application/json",
                                      "Content-Length: " + std::to_string(body.size())});
                    r.send(body);
                  });
    ::setenv("DOWNLOADER_UPDATE_URL", server.url("/updates/latest.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DOWNLOADER_UPDATE_URL");
    // The held responses are released before the downloads are stopped and the base fixture goes.
    server.release_stalls();
    ok("download_stop_all", json::object());
    CommandsTest::TearDown();
  }

  json manifest() {
    std::lock_guard lock(mu);
    json m = {{"version", version},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", artifact_url.empty() ? server.url("/ovik-0.2.0.tar.gz") : artifact_url},
                  {"signature", b64(signature)}}}}}};
    // Empty notes and dates are left out of the manifest altogether, which is how a release
    // without them is tested.
    if (!notes.empty()) m["notes"] = notes;
    if (!date.empty()) m["pub_date"] = date;
    return m;
  }
  // A short_after of half the size is how the truncated download is arranged; the default leaves
  // the response whole.
  void serve_artifact(const std::string& bytes, int64_t short_after = -1) {
    ovik::test::Resource r;
    r.body = bytes;
    r.short_after = short_after;
    server.serve("/ovik-0.2.0.tar.gz", r);
  }
  std::string stalled_download(const std::string& name) {
    return start_stalled_download(server, name);
  }
  // Counting the folder's entries catches leftovers such as temporary or backup files, which
  // running the two programs wouldn't reveal.
  bool untouched() {
    auto left = std::distance(fs::directory_iterator(programs), fs::directory_iterator());
    return left == 2 && run({programs / "ovik"}).second == "old ovik\n" &&
           run({programs / "ovik-host"}).second == "old host\n";
  }

  std::unique_ptr<ovik::test::TempDir> keys;
  Key trusted, stranger;
  fs::path programs, artifact_file;
  std::string artifact, signature;
  std::string manifest_text;  // served as it is in place of manifest() when set
  std::mutex mu;
  std::string version = "0.2.0", notes = "Faster starts.", date = "2025-03-01T09:05:00Z",
              artifact_url;
  ovik::test::HttpServer server;
};

TEST(UpdateAddress, OnlyHttpsOrLoopbackHttpIsAccepted) {
  const struct {
    std::optional<std::string> env;
    std::optional<std::string> endpoint;  // nothing: not set up
    std::string error;
  } cases[] = {
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {" https://updates.example.org/updates/latest.json\n",
       "https://updates.example.org/updates/latest.json", ""},
      {"http://localhost:8080/latest.json", "http://localhost:8080/latest.json", ""},
      {"http://127.0.0.1:9/latest.json", "http://127.0.0.1:9/latest.json", ""},
      {"http://[::1]:9/latest.json", "http://[::1]:9/latest.json", ""},
      {"http://updates.example.org/latest.json", std::nullopt, "Updates must come over https."},
      {"http://127.0.0.2/latest.json", std::nullopt, "Updates must come over https."},
      {"ftp://localhost/latest.json", std::nullopt, "Updates must come over https."},
      {"not a link", std::nullopt, "The update address isn't valid."},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so these cases never touch the process's real
    // environment.
    auto got = update_endpoint([&](std::string_view) { return c.env; });
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << *c.env;
      EXPECT_EQ(got.error().message(), c.error) << *c.env;
      continue;
    }
    ASSERT_TRUE(got) << *c.env;
    EXPECT_EQ(*got, c.endpoint) << *c.env;
  }
  // Without the variable the build's address is used, unless it is a placeholder, as it is in
  // this build: updates aren't set up then.
  const auto unset = [](std::string_view) { return std::nullopt; };
  // The second argument takes the place of the build's own address: it is trimmed like the
  // variable's value, and one on example.com counts as a placeholder.
  EXPECT_EQ(update_url(unset, " https://updates.ovik.app/updates/latest.json "),
            "https://updates.ovik.app/updates/latest.json");
  EXPECT_EQ(update_url(unset, "https://updates.example.com/updates/latest.json"), std::nullopt);
  EXPECT_EQ(update_url(unset), std::nullopt);
  auto built_in = update_endpoint(unset);
  ASSERT_TRUE(built_in);
  EXPECT_EQ(*built_in, std::nullopt);
}

TEST(UpdateRelease, VersionsAndDatesReadAsReleasesNeed) {
  // The order is that of semantic versioning. Numbers compare as numbers, so 0.1.10 is above 0.1.9
  // and rc.2 below rc.10. A pre-release is below its release, a numeric part is below a textual
  // one, and build data after "+" doesn't count. A version without three numeric parts has no
  // order at all.
  const struct {
    std::string a, b;
    std::optional<int> order;
  } versions[] = {
      {"0.2.0", "0.1.0", 1},
      {"0.1.0", "0.1.0", 0},
      {"v0.1.10", "0.1.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"0.2", "0.1.0", std::nullopt},
      {"0.2.x", "0.1.0", std::nullopt},
  };
  for (const auto& v : versions)
    EXPECT_EQ(compare_versions(v.a, v.b), v.order) << v.a << " vs " << v.b;

  // The hour loses its leading zero (09 becomes 9), the fraction loses trailing zeros but keeps
  // one digit (.120 becomes .12, none becomes .0), and the offset gains seconds. An impossible
  // month gives nothing, as does text that is no date.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } dates[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-12-31T23:59:07.120+02:00", "2025-12-31 23:59:07.12 +02:00:00"},
      {"2025-01-02T00:00:00.000000001-05:30", "2025-01-02 0:00:00.000000001 -05:30:00"},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& d : dates) EXPECT_EQ(format_release_date(d.in), d.out) << d.in;
}

TEST_F(UpdateTest, CheckShowsANewerReleaseWithItsNotesAndDate) {
  json info = ok("update_check", json::object());
  EXPECT_EQ(
      info,
      json::parse(
          R"({"configured":true,"current":"0.1.0","version":"0.2.0","notes":"Faster starts.","date":"2025-03-01 9:05:00.0 +00:00:00"})"));

  notes.clear();
  date.clear();
  info = ok("update_check", json::object());
  EXPECT_EQ(info["version"], "0.2.0");
  EXPECT_TRUE(info["notes"].is_null() && info["date"].is_null());

  // The manifest now names the running version, which the answer shows as no version at all and
  // not as an error.
  version = "0.1.0";
  info = ok("update_check", json::object());
  EXPECT_EQ(
      info,
      json::parse(
          R"({"configured":true,"current":"0.1.0","version":null,"notes":null,"date":null})"));
  // As a command result the record keeps its field order.
  UpdateInfo record{
      .configured = true, .current = "0.1.0", .version = "0.2.0", .notes = {}, .date = {}};
  // Compared as text because the comparisons above ignore order: two json objects are equal
  // whatever order their fields were written in.
  EXPECT_EQ(encode_value(record).dump(),
            R"({"configured":true,"current":"0.1.0","version":"0.2.0","notes":null,"date":null})");
}

TEST_F(UpdateTest, NotSetUpAndUnreachableAddresses) {
  // Switched off, and this build's own placeholder address.
  for (bool blank : {true, false}) {
    if (blank)
      ::setenv("DOWNLOADER_UPDATE_URL", "  ", 1);
    else
      ::unsetenv("DOWNLOADER_UPDATE_URL");
    EXPECT_EQ(
        ok("update_check", json::object()),
        json::parse(
            R"({"configured":false,"current":"0.1.0","version":null,"notes":null,"date":null})"));
    EXPECT_EQ(err("update_install", json::object())["message"],
              "Updates aren't set up in this build.");
    EXPECT_EQ(ok("update_status", json::object())["configured"], false);
  }

  ovik::test::HttpServer gone;
  const std::string url = gone.url("/updates/latest.json");
  // The address is taken while the server runs and the server is then stopped, which leaves a
  // well-formed link that nobody answers.
  gone.stop();
  ::setenv("DOWNLOADER_UPDATE_URL", url.c_str(), 1);
  // Set up, with nobody answering: the status asks nobody, so it still answers.
  EXPECT_EQ(
      ok("update_status", json::object()),
      json::parse(
          R"({"configured":true,"current":"0.1.0","version":null,"notes":null,"date":null})"));
  json e = err("update_check", json::object());
  EXPECT_EQ(e["code"], "network");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("couldn't check for updates (")) << e;
  // The install reports the same kind of failure in its own words: the "couldn't check" wrapping
  // belongs to the check command alone.
  e = err("update_install", json::object());
  EXPECT_EQ(e["code"], "network");
  EXPECT_FALSE(e["message"].get<std::string>().starts_with("couldn't check")) << e;
  EXPECT_TRUE(untouched());
}

TEST_F(UpdateTest, TheLatestVersionStopsNothing) {
  version = "0.1.0";
  // A running download is the witness here. Installing stops downloads, so this one must survive
  // when the version turns out not to be newer.
  const std::string id = stalled_download("movie.bin");
  ASSERT_TRUE(sink.wait_state(id, "downloading"));
  json e = err("update_install", json::object());
  EXPECT_EQ(e.dump(), R"({"code":"other","message":"You already have the latest version."})");
  EXPECT_TRUE(engine->is_download_running(id));
  // The versions are compared before the package is asked for, so the server saw no request for
  // it.
  EXPECT_TRUE(server.requests_for("/ovik-0.2.0.tar.gz").empty());
}

TEST_F(UpdateTest, AnyFaultInTheReleaseInstallsNothingAndLeavesDownloadsStopped) {
  std::string flipped = artifact;
  // One flipped bit in the middle keeps the length the same, so only the signature check can
  // notice it.
  flipped[flipped.size() / 2] ^= 0x01;
  // The trusted comment is covered by the global signature.
  std::string edited_comment = signature;
  edited_comment.replace(edited_comment.find("ovik 0.2.0"), 10, "ovik 0.2.0!");
  std::string flipped_sig = signature;
  {
    // The first line is the untrusted comment, so the signature starts after the first newline.
    // The algorithm and key id take its first 10 bytes, about 14 base64 characters; character 20
    // is past them, so the key still matches and only the signature itself is damaged. Swapping A
    // and B keeps the text valid base64.
    auto lines_at = flipped_sig.find('\n') + 1;  // the signature line
    flipped_sig[lines_at + 20] = flipped_sig[lines_at + 20] == 'A' ? 'B' : 'A';
  }
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string reason;  // a piece of the answer
  } cases[] = {
      {"tampered artifact", [&] { serve_artifact(flipped); }, "doesn't match"},
      {"tampered signature",
       [&] {
         serve_artifact(artifact);
         signature = flipped_sig;
       },
       ""},
      {"edited trusted comment",
       [&] {
         serve_artifact(artifact);
         signature = edited_comment;
       },
       "trusted comment"},
      {"another key",
       [&] {
         serve_artifact(artifact);
         signature = sign(stranger, artifact_file);
       },
       "another key"},
      {"legacy signature",
       [&] {
         serve_artifact(artifact);
         // The key is the trusted one and the signature is genuine, but "-l" signs the file itself
         // and not its hash, a format the updater turns down.
         signature = sign(trusted, artifact_file, "ovik 0.2.0", {"-l"});
       },
       "hashed"},
      // The manifest is not signed: an older release's signature must not pass for the newer
      // version it names.
      {"an older release's signature",
       [&] {
         serve_artifact(artifact);
         signature = sign(trusted, artifact_file, "ovik 0.1.0");
       },
       "the signed version (0.1.0) isn't the release's version (0.2.0)"},
      {"an older release's signature relabelled",
       [&] {
         serve_artifact(artifact);
         signature = sign(trusted, artifact_file, "ovik 0.1.0");
         // Both strings are 10 characters long. The comment now names the right version, but the
         // global signature still covers the old text.
         signature.replace(signature.find("ovik 0.1.0"), 10, "ovik 0.2.0");
       },
       "trusted comment doesn't match"},
      {"a signature naming no version",
       [&] {
         serve_artifact(artifact);
         signature = sign(trusted, artifact_file, "ovik release");
       },
       "the signed version (none)"},
      {"truncated download",
       [&] { serve_artifact(artifact, static_cast<int64_t>(artifact.size() / 2)); }, ""},
      {"missing artifact", [&] { artifact_url = server.url("/gone.tar.gz"); },
       "Download request failed with status: 404"},
      {"plain http elsewhere", [&] { artifact_url = "http://example.org/ovik.tar.gz"; }, "https"},
  };
  // Copied before the loop, since the cases overwrite the signature. Restoring it and clearing
  // artifact_url at each turn keeps one case's fault out of the next.
  const std::string good_signature = signature;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signature = good_signature;
    artifact_url.clear();
    c.arrange();
    // The case's index goes into the name, so each round has a download of its own: the ones from
    // earlier rounds stay paused.
    const std::string id = stalled_download("movie-" + std::to_string(&c - cases) + ".bin");
    ASSERT_TRUE(sink.wait_state(id, "downloading"));

    json e = err("update_install", json::object());
    EXPECT_EQ(e["code"], "other");
    const std::string message = e["message"];
    EXPECT_TRUE(message.starts_with("The update didn't install: ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(app->restarted.empty());
    // The job was stopped before the download and nothing starts it again.
    ASSERT_TRUE(sink.wait_state(id, "paused"));
    // Waiting for the engine's tasks first gives a late restart its chance to happen; checking
    // straight away could miss it.
    ASSERT_TRUE(engine->wait_for_tasks(std::chrono::seconds(20)));
    EXPECT_FALSE(engine->is_download_running(id));
  }
}

TEST_F(UpdateTest, NoVersionAtOrBelowTheRunningOneIsInstalled) {
  serve_artifact(artifact);
  // The updater is called directly because the install command already stops at "You already have
  // the latest version." and would never reach this check.
  auto updater = configure_updater(*app, server.url("/updates/latest.json"));
  ASSERT_TRUE(updater);
  for (std::string v : {"0.1.0", "0.0.9", "0.1.0-rc.1"}) {
    SCOPED_TRACE(v);
    // The signature is valid and names the same version as the release, so the comparison with the
    // running 0.1.0 is the one thing left to refuse it. 0.1.0-rc.1 counts as older, being a
    // pre-release of 0.1.0.
    Release r{.version = v,
              .notes = {},
              .date = {},
              .artifact_url = server.url("/ovik-0.2.0.tar.gz"),
              .signature = sign(trusted, artifact_file, "ovik " + v)};
    auto installed = updater->download_and_install(r);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(),
              "the signed version " + v + " isn't newer than the running 0.1.0");
    EXPECT_TRUE(untouched());
  }
}

TEST_F(UpdateTest, AManifestNestedFarTooDeepFailsTheCheckAndTheNextCheckWorks) {
  // About 400 KB, below the manifest's size limit.
  manifest_text =
      R"({"version":"0.2.0","notes":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The brackets balance, so the text is well formed and its 200,000 levels are the only thing to
  // refuse. The failure must come back as an ordinary error and not exhaust the stack.
  json e = err("update_check", json::object());
  EXPECT_EQ(e["message"], "couldn't check for updates (the release manifest is nested too deeply)");
  manifest_text.clear();
  EXPECT_EQ(ok("update_check", json::object())["version"], "0.2.0");
}

TEST_F(UpdateTest, AFolderThatCannotBeWrittenChangesNothing) {
  // The release is good and served whole, which leaves the program's folder as the only reason to
  // fail.
  serve_artifact(artifact);
  app->program = fs::path("/proc/1/ovik");  // not writable, even for root
  const std::string message = err("update_install", json::object())["message"];
  EXPECT_TRUE(message.starts_with("The update didn't install: ")) << message;
  EXPECT_TRUE(app->restarted.empty());
}

TEST_F(UpdateTest, AValidReleaseInstallsAndTheNewProgramRuns) {
  serve_artifact(artifact);
  EXPECT_TRUE(ok("update_install", json::object()).is_null());
  // The restart is asked for with the path of the replaced program, and exactly once.
  ASSERT_EQ(app->restarted, std::vector<fs::path>{programs / "ovik"});
  EXPECT_EQ(run({programs / "ovik"}), std::make_pair(0, std::string("new ovik 0.2.0\n")));
  EXPECT_EQ(run({programs / "ovik-host"}).second, "new host 0.2.0\n");
  // Nothing of the work is left beside the programs.
  EXPECT_EQ(std::distance(fs::directory_iterator(programs), fs::directory_iterator()), 2);
}

// The artifacts of the data folder (the store's folder), by name.
std::vector<std::string> artifacts_in(const fs::path& dir) {
  // Matches by prefix alone, so it finds both a leftover of an earlier run and the file of an
  // install in progress, whose names differ in the part after it.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("ovik-update-"))
      out.push_back(e.path().filename().string());
  return out;
}

// The artifact reaches the data folder as it arrives (half of it while the server holds the
// rest); a second install meanwhile is answered at once and stops nothing; the first then
// installs, and nothing of the artifact stays.
TEST_F(UpdateTest, TheArtifactIsWrittenBesideTheDataAndASecondInstallAnswersAtOnce) {
  // Left by a run that ended early: removed by the next install.
  std::ofstream(store.dir / "ovik-update-AbC123.part") << "old";
  // These let the server's handler tell the test that the first half has gone out, so the test
  // looks at the folder only while the install is truly in the middle.
  std::mutex m;
  std::condition_variable cv;
  bool half_sent = false;
  const size_t half = artifact.size() / 2;
  server.handle("/ovik-0.2.0.tar.gz",
                [&](const ovik::test::SeenRequest&, ovik::test::Responder& r) {
                  r.send_head(200, {"Content-Length: " + std::to_string(artifact.size())});
                  r.send(std::string_view(artifact).substr(0, half));
                  {
                    std::lock_guard lock(m);
                    half_sent = true;
                  }
                  cv.notify_all();
                  // Holds the second half back until release_stalls is called further down, or for
                  // 60 seconds at most.
                  r.stall(std::chrono::seconds(60));
                  r.send(std::string_view(artifact).substr(half));
                });
  // The first install blocks until its package is complete, so it runs on a thread of its own
  // while the test goes on.
  auto first =
      std::async(std::launch::async, [&] { return call("update_install", json::object()); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return half_sent; }));
  }
  // Started only now, when the first install has already stopped the downloads and is fetching. If
  // this one stops, the second install did it.
  const std::string id = stalled_download("while-installing.bin");
  ASSERT_TRUE(sink.wait_state(id, "downloading"));
  EXPECT_EQ(
      err("update_install", json::object()).dump(),
      R"({"code":"other","message":"An update is already being installed. Wait for it to finish."})");
  EXPECT_TRUE(engine->is_download_running(id)) << "the second install stopped nothing";
  EXPECT_EQ(server.requests_for("/updates/latest.json").size(), 1u) << "nor checked again";

  // Exactly one file, and not the old name: the leftover was removed and the first install's own
  // file was made.
  auto in_folder = artifacts_in(store.dir.path());
  ASSERT_EQ(in_folder.size(), 1u);
  EXPECT_NE(in_folder[0], "ovik-update-AbC123.part");
  const fs::path part = store.dir / in_folder[0];
  // Only the owner may read or write the file while it is being filled.
  EXPECT_EQ(fs::status(part).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // What came so far is on disk (written as it arrives; waited for byte by byte).
  while (fs::file_size(part) < half) std::this_thread::yield();
  // The size can't go past half while the server holds the rest, so equality shows that nothing
  // beyond the received bytes was written.
  EXPECT_EQ(fs::file_size(part), half);

  server.release_stalls();
  const json done = first.get();
  EXPECT_EQ(done, json({{"ok", nullptr}})) << done.dump();
  EXPECT_EQ(run({programs / "ovik"}).second, "new ovik 0.2.0\n");
  EXPECT_TRUE(artifacts_in(store.dir.path()).empty());
  // The next install runs again (and finds nothing newer to install here).
  version = "0.1.0";
  // This answer comes from the version comparison, which shows that the finished install no longer
  // counts as being in progress.
  EXPECT_EQ(err("update_install", json::object())["message"],
            "You already have the latest version.");
}

TEST_F(UpdateTest, APackageWithAPathOutsideItsFolderIsRefusedWhole) {
  // Signed by the trusted key, but it names a file outside the program folder.
  fs::path evil = folder("evil");
  write_program(evil / "ovik", "new ovik");
  fs::path packed = keys->path() / "evil.tar.gz";
  ASSERT_EQ(
      run({"tar", "-czf", packed, "-C", evil, "ovik", "--transform", "s,^ovik,../ovik,"}).first, 0);
  // The package takes the good one's place under the same address, with a valid signature for the
  // version the manifest names. It passes those checks, and the entry name is what gets it
  // refused.
  artifact = read_file(packed);
  signature = sign(trusted, packed);
  serve_artifact(artifact);
  const std::string message = err("update_install", json::object())["message"];
  EXPECT_NE(message.find("unexpected entry"), std::string::npos) << message;
  EXPECT_TRUE(untouched());
  EXPECT_FALSE(fs::exists(store.dir / "ovik"));
}

// A signed package is still bounded by what a release holds: past its count of entries or its
// bytes it is refused at once, and nothing of it is left.
TEST_F(UpdateTest, APackagePastWhatAReleaseHoldsIsRefusedBeforeItIsWritten) {
  const fs::path packed = folder("big");
  write_program(packed / "ovik", "new ovik");
  write_program(packed / "ovik-host", "new host");
  std::vector<std::string> many = {
      "tar",  "-czf",     (keys->path() / "many.tar.gz").string(), "-C", packed.string(),
      "ovik", "ovik-host"};
  // Two programs and 15 empty files make 17 entries, one more than the 16 allowed.
  for (int i = 0; i < 15; ++i) {
    std::ofstream(packed / fmt::format("extra{}", i)).close();
    many.push_back(fmt::format("extra{}", i));
  }
  ASSERT_EQ(run(many).first, 0);
  // 2 MiB of zeros pack into a very small archive, so a limit on the download's size wouldn't
  // catch it; the unpacked bytes have to be counted.
  std::ofstream(packed / "zeros", std::ios::binary) << std::string(size_t{2} << 20, '\0');
  ASSERT_EQ(
      run({"tar", "-czf", keys->path() / "large.tar.gz", "-C", packed, "ovik", "zeros"}).first, 0);

  struct Case {
    std::string file;
    PackageLimits limits;
    std::string refusal;
  } cases[] = {
      {"many.tar.gz", {}, "the update package holds more entries than a release does (16)"},
      {"large.tar.gz",
       {.max_entries = 16, .max_bytes = int64_t{1} << 20},
       "the update package unpacks to more than a release holds (1 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = keys->path() / c.file;
    ovik::test::Resource served;
    served.body = read_file(file);
    server.serve("/" + c.file, served);
    // The settings are filled in by hand because the package limits have to be set before the
    // updater is built from them.
    UpdaterSettings settings{.endpoint = server.url("/updates/latest.json"),
                             .pubkey = b64(read_file(trusted.pub)),
                             .current_version = "0.1.0",
                             .program = programs / "ovik",
                             .download_dir = store.dir.path(),
                             .client = default_http_client().value()};
    settings.package = c.limits;
    Release release;
    // Has to agree with the "ovik 0.2.0" that sign() writes by default, or the install would fail
    // on the version before it unpacked anything.
    release.version = "0.2.0";
    release.artifact_url = server.url("/" + c.file);
    release.signature = sign(trusted, file);
    auto installed = Updater(std::move(settings)).download_and_install(release);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), c.refusal);
    EXPECT_TRUE(untouched()) << "nothing beside the programs, nothing replaced";
  }
}

TEST_F(UpdateTest, TheDailyCheckAnnouncesANewerVersionOnlyWhileSwitchedOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    ovik::test::EventLog events;
    auto clock = ovik::test::held_clock();
    // Each round has its own clock, event log and engine, so the waits and announcements counted
    // below belong to that round alone.
    auto daily = Engine::create(events, store.db, EngineOptions{.clock = clock}).value();
    ASSERT_TRUE(set_setting(*store.db, "auto_update_check", on ? "true" : "false"));
    // The server is shared by both rounds, so the check is against the count at this point:
    // switched off, the task must not even ask.
    const size_t asked = server.requests_for("/updates/latest.json").size();
    std::jthread task([&](std::stop_token stop) { auto_update_task(app, daily, stop); });
    // One cycle of the background task: its first wait ends, and it is back in the next one.
    ASSERT_TRUE(clock->step());
    task.request_stop();
    task.join();
    // The first wait is a minute after the start and the second is 86400 seconds, which is 24
    // hours.
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{std::chrono::seconds(60),
                                                             std::chrono::seconds(86400)}));
    if (on) {
      ASSERT_EQ(events.count("update:available"), 1u);
      // The fields are in alphabetical order here, unlike in the command's result, because the
      // event carries a plain json object, which sorts its keys.
      EXPECT_EQ(
          events.events()[0].second.dump(),
          R"({"configured":true,"current":"0.1.0","date":"2025-03-01 9:05:00.0 +00:00:00","notes":"Faster starts.","version":"0.2.0"})");
    } else {
      EXPECT_EQ(events.count("update:available"), 0u);
      EXPECT_EQ(server.requests_for("/updates/latest.json").size(), asked);
    }
  }
}

}  // namespace
}  // namespace ovik::app::test
