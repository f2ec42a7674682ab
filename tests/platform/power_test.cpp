// Power control against a fake logind on a private bus (run through tests/platform/
// logind-session), and its fallback to systemctl and shutdown when no logind answers.
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/power.hpp"
#include "support/temp_store.hpp"
#include "support/wait_until.hpp"

namespace ovik::platform {
namespace {

using namespace std::chrono_literals;

std::vector<nlohmann::json> logged_calls(const char* path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Logind, AsksForSleepHibernationAndADelayedPowerOff) {
  const char* log = std::getenv("OVIK_FAKE_LOGIND_LOG");
  if (!log) GTEST_SKIP() << "needs tests/platform/logind-session";
  PowerControl& power = system_power_control();
  EXPECT_TRUE(power.suspend());
  EXPECT_TRUE(power.hibernate());
  const int64_t before = now_us();
  EXPECT_TRUE(power.power_off_after(30s, "OVIK finished downloading."));
  const int64_t after = now_us();

  auto calls = logged_calls(log);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], nlohmann::json::parse(R"({"method":"Suspend","args":[false]})"));
  EXPECT_EQ(calls[1], nlohmann::json::parse(R"({"method":"Hibernate","args":[false]})"));
  EXPECT_EQ(calls[2],
            nlohmann::json::parse(
                R"({"method":"SetWallMessage","args":["OVIK finished downloading.",true]})"));
  EXPECT_EQ(calls[3]["method"], "ScheduleShutdown");
  EXPECT_EQ(calls[3]["args"][0], "poweroff");
  const int64_t at = calls[3]["args"][1];
  EXPECT_GE(at, before + 30'000'000);
  EXPECT_LE(at, after + 30'000'000);
}

TEST(PowerFallback, StartsSystemctlOrShutdownWithoutAShellWhenNoLogindAnswers) {
  ovik::test::TempDir t;
  const auto record = t.path() / "argv";
  // Both programs record their own name and their arguments.
  for (const char* name : {"systemctl", "shutdown"}) {
    const auto fake = t.path() / name;
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s|' \"${0##*/}\" \"$@\" > \"" << record.string()
                        << ".tmp\"\nmv \"" << record.string() << ".tmp\" \"" << record.string()
                        << "\"\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  }
  setenv("PATH", (t.path().string() + ":/usr/bin:/bin").c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (t.path() / "no-bus").string()).c_str(), 1);

  for (auto [act, expected] :
       {std::pair{+[](PowerControl& p) { return p.suspend(); }, "systemctl|suspend|"},
        {+[](PowerControl& p) { return p.hibernate(); }, "systemctl|hibernate|"},
        // Never an immediate power-off: the grace and the message stay.
        {+[](PowerControl& p) { return p.power_off_after(30s, "OVIK finished downloading."); },
         "shutdown|-P|+1|OVIK finished downloading.|"}}) {
    std::filesystem::remove(record);
    ASSERT_TRUE(act(system_power_control()));
    std::string got;
    // The program runs on its own; its record shows up when it has run.
    test::wait_until([&] {
      std::ifstream in(record);
      return std::getline(in, got) && !got.empty();
    });
    EXPECT_EQ(got, expected);
  }
  EXPECT_FALSE(spawn_detached({"ovik-no-such-program"}));
  EXPECT_FALSE(spawn_detached({}));
  // What it starts is no child of ours, even while it runs: nothing is left to reap.
  ASSERT_TRUE(spawn_detached({"sleep", "1"}));
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PowerFallback, TheShutdownDelayIsRoundedUpToWholeMinutes) {
  struct Case {
    std::chrono::seconds delay;
    const char* when;
  };
  for (const Case c : {Case{0s, "now"}, Case{1s, "+1"}, Case{60s, "+1"}, Case{61s, "+2"}}) {
    EXPECT_EQ(shutdown_fallback_argv(c.delay, "m"),
              (std::vector<std::string>{"shutdown", "-P", c.when, "m"}))
        << c.delay.count();
  }
}

}  // namespace
}  // namespace ovik::platform
