// The memory an update install holds while it fetches, checks and unpacks its artifact: a
// release of a large program signed by minisign under a key made here, served from the tests'
// loopback server, installed through the command the page calls. Prints, per artifact size,
// the peak resident memory above the resident memory just before the command (the peak reset
// through /proc/self/clear_refs; the server sends from the file and holds no copy), median of 3
// runs, and the command's wall time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/update.hpp"
#include "downloads_fixture.hpp"
#include "peak_memory.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"

extern char** environ;

namespace ovik::app::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int run(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void program(const fs::path& p, const std::string& says) {
  std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

class UpdateMemory : public CommandsTest {};

TEST_F(UpdateMemory, PeakAboveBeforeByArtifactSize) {
  const fs::path keys = folder("keys");
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", keys / "k.pub", "-s", keys / "k.sec"}), 0);
  const std::vector<uint8_t> pub_bytes = [&] {
    std::string t = read_all(keys / "k.pub");
    return std::vector<uint8_t>(t.begin(), t.end());
  }();
  ASSERT_TRUE(set_setting(*store.db, kUpdaterPubkeySetting, json(base64_encode(pub_bytes)).dump()));
  ovik::test::HttpServer server;
  std::string manifest;
  server.handle("/latest.json", [&](const ovik::test::SeenRequest&, ovik::test::Responder& r) {
    r.send_head(200, {"Content-Type: application/json",
                      "Content-Length: " + std::to_string(manifest.size())});
    r.send(manifest);
  });
  ::setenv("DOWNLOADER_UPDATE_URL", server.url("/latest.json").c_str(), 1);

  std::printf("| artifact | peak RSS above before (median of 3) | wall time (median) | answer |\n");
  std::printf("|---|---|---|---|\n");
  std::mt19937_64 random(7);
  for (const int mib : {16, 128, 384}) {
    // A program of `mib` MiB that does not compress, as a real one nearly does not.
    const fs::path packed = folder("packed-" + std::to_string(mib));
    program(packed / "ovik-host", "new host");
    {
      std::string body(static_cast<size_t>(mib) << 20, '\0');
      for (size_t i = 0; i + 8 <= body.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(body.data() + i, &v, 8);
      }
      std::ofstream(packed / "ovik", std::ios::binary) << "#!/bin/sh\necho new ovik\nexit 0\n"
                                                       << body;
      fs::permissions(packed / "ovik", fs::perms::owner_all);
    }
    const fs::path artifact = keys / ("ovik-" + std::to_string(mib) + ".tar.gz");
    ASSERT_EQ(run({"tar", "-czf", artifact, "-C", packed, "ovik", "ovik-host"}), 0);
    ASSERT_EQ(run({"minisign", "-S", "-s", keys / "k.sec", "-m", artifact, "-x",
                   artifact.string() + ".minisig", "-t", "ovik 9.0.0"}),
              0);
    const std::string sig = read_all(artifact.string() + ".minisig");
    const std::vector<uint8_t> sig_bytes(sig.begin(), sig.end());
    // Sent from the file in pieces, so the server's own memory stays out of the figure.
    server.handle(
        "/a.tar.gz", [artifact](const ovik::test::SeenRequest&, ovik::test::Responder& r) {
          std::ifstream in(artifact, std::ios::binary);
          r.send_head(200, {"Content-Length: " + std::to_string(fs::file_size(artifact))});
          std::vector<char> buf(1 << 16);
          while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
            if (!r.send(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
        });
    manifest =
        json{{"version", "9.0.0"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", server.url("/a.tar.gz")}, {"signature", base64_encode(sig_bytes)}}}}}}
            .dump();
    std::vector<double> peaks, ms;
    std::string answer;
    for (int i = 0; i < 3; ++i) {
      const fs::path programs = folder("programs-" + std::to_string(mib) + "-" + std::to_string(i));
      program(programs / "ovik", "old ovik");
      program(programs / "ovik-host", "old host");
      app->program = programs / "ovik";
      ovik::bench::reset_peak();
      const long before = ovik::bench::status_kb("VmRSS:");
      const auto t0 = std::chrono::steady_clock::now();
      const json r = call("update_install", json::object());
      const auto t1 = std::chrono::steady_clock::now();
      peaks.push_back(static_cast<double>(ovik::bench::status_kb("VmHWM:") - before) / 1024.0);
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      answer = r.contains("ok") ? "installed" : r["err"]["message"].get<std::string>();
    }
    std::sort(peaks.begin(), peaks.end());
    std::sort(ms.begin(), ms.end());
    std::printf("| %d MiB (%.0f MiB packed) | %.1f MB | %.0f ms | %s |\n", mib,
                static_cast<double>(fs::file_size(artifact)) / (1 << 20), peaks[1], ms[1],
                answer.c_str());
  }
  ::unsetenv("DOWNLOADER_UPDATE_URL");
}

}  // namespace
}  // namespace ovik::app::test
