// Pairing offers (the link, its QR code read back by a real decoder, the deadline), their
// withdrawal, the remote status with its devices, and revoking a phone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "remote/identity.hpp"
#include "remote/pairing.hpp"
#include "store/remote_devices.hpp"
#include "store/run_statement.hpp"
#include "store/settings.hpp"
#include "support/event_log.hpp"
#include "support/temp_store.hpp"
#include "support/test_clock.hpp"

// Checks offers, QR drawings and the remote status against a Fixture that holds a temporary store,
// the shared state and two clocks. The Fixture puts the relay address into an environment
// variable, and a test switches remote control on in the settings before it asks for an offer.
// Drawings are judged from outside: rsvg-convert renders the SVG and zbarimg reads the picture
// back, so both must be on the PATH. These programs inherit this process's environment through
// environ.
extern char** environ;

namespace ovik::remote {
namespace {

using nlohmann::json;

// Stands still, so the expiry shown to the user can be checked to the millisecond. The deadline
// that counts comes from the other clock.
struct FixedWall : WallClock {
  int64_t ms = 1'700'000'000'000;
  int64_t now_ms() override { return ms; }
};

struct Fixture {
  test::TempStore store;
  test::EventLog events;
  RemoteShared shared;
  std::shared_ptr<test::TestClock> clock = test::instant_clock();
  FixedWall wall;
  RemoteContext ctx{shared, store.db, events, clock, {}};
  // The variable belongs to the whole process, so the Fixture made last decides the relay for any
  // other still alive, and the first one destroyed removes it for both.
  explicit Fixture(const char* relay = "http://127.0.0.1:9/") {
    setenv("DOWNLOADER_RELAY_URL", relay, 1);
  }
  ~Fixture() { unsetenv("DOWNLOADER_RELAY_URL"); }
  void enable(bool on = true) {
    ASSERT_TRUE(set_setting(*store, "remote_enabled", on ? "true" : "false"));
  }
};

// Runs a program (no shell) with its standard output into `out`; answers its exit code.
int run(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The pointers lead into the strings of args, which outlive the call. The list must end with a
  // null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up on the PATH and returns an error number instead of setting errno.
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  // Waits for the program to end, so its output file is complete when the caller reads it.
  waitpid(pid, &status, 0);
  // A program killed by a signal has no exit code and counts as -1, like one that couldn't start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that can't be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a QR reader sees in the drawing: rendered to PNG, then decoded.
std::string decode_qr(const std::string& svg, const test::TempDir& dir) {
  // The unnamed stream is closed at the end of this statement, so the drawing is fully on disk
  // before the renderer opens it.
  std::ofstream(dir / "qr.svg") << svg;
  if (run({"rsvg-convert", "-o", (dir / "qr.png").string(), (dir / "qr.svg").string()},
          (dir / "rsvg.out").string()) != 0)
    return "<render failed>";
  // The exit code isn't needed: a drawing that can't be read leaves no text, and the caller's
  // comparison fails.
  run({"zbarimg", "--quiet", "--raw", (dir / "qr.png").string()}, (dir / "zbar.out").string());
  std::string text = slurp(dir / "zbar.out");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The number after `attr="` at its first place in the drawing.
int svg_number(const std::string& svg, const std::string& attr) {
  auto at = svg.find(attr + "=\"");
  // The 2 skips the equals sign and the opening quote, and atoi stops at the closing one:
  // width="232" gives 232. A missing attribute gives -1.
  return at == std::string::npos ? -1 : std::atoi(svg.c_str() + at + attr.size() + 2);
}
int svg_side(const std::string& svg) {
  EXPECT_EQ(svg_number(svg, "width"), svg_number(svg, "height"));
  return svg_number(svg, "width");
}

bool url_safe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // isalnum is undefined for negative values, hence the cast for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

TEST(Pairing, OfferLinkCarriesRoomKeyAndCodeAndItsQrReadsBackToIt) {
  Fixture f;
  f.enable();
  auto offer = start_pairing(f.ctx, f.wall);
  ASSERT_TRUE(offer) << offer.error().message();
  auto id = load_remote_identity(*f.store);
  ASSERT_TRUE(id);

  // The slash that ends the relay address isn't doubled. The room, key and code follow the "#", a
  // part of the address that browsers don't send to the server.
  const std::string head = "http://127.0.0.1:9/#r=";
  ASSERT_EQ(offer->link.substr(0, head.size()), head);
  auto k = offer->link.find("&k="), c = offer->link.find("&c=");
  ASSERT_TRUE(k != std::string::npos && c != std::string::npos) << offer->link;
  std::string room = offer->link.substr(head.size(), k - head.size());
  // The 3 skips "&k=" or "&c=", so key and code are cut out without their labels.
  std::string key = offer->link.substr(k + 3, c - k - 3), code = offer->link.substr(c + 3);
  EXPECT_EQ(room, id->room);
  // 43 characters are the 32 bytes of the public key, and 22 are the 16 bytes of the code.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(code.size(), 22u);
  EXPECT_TRUE(url_safe(key) && url_safe(code)) << offer->link;
  EXPECT_EQ(key, b64url_encode(id->public_key));
  {
    // Held for this block only, so the mutex is free again before the next start_pairing.
    std::lock_guard lock(f.shared.mu);
    ASSERT_TRUE(f.shared.pending);
    EXPECT_EQ(code, b64url_encode(f.shared.pending->code));
    EXPECT_EQ(f.shared.pending->deadline, f.clock->now() + std::chrono::seconds(300));
    EXPECT_EQ(f.shared.pending->failures, 0);
  }
  EXPECT_EQ(offer->expires_at - f.wall.ms, 300000);

  test::TempDir dir;
  EXPECT_EQ(decode_qr(offer->qr_svg, dir), offer->link);
  EXPECT_GE(svg_side(offer->qr_svg), 232);
  EXPECT_NE(offer->qr_svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(offer->qr_svg.find("fill=\"#000000\""), std::string::npos);

  // A second offer replaces the first: only its code is pending.
  auto second = start_pairing(f.ctx, f.wall);
  ASSERT_TRUE(second);
  std::lock_guard lock(f.shared.mu);
  EXPECT_NE(second->link, offer->link);
  // The code is the last part of the link, so its 22 characters can be taken from the end.
  EXPECT_EQ(second->link.substr(second->link.size() - 22), b64url_encode(f.shared.pending->code));
}

TEST(Pairing, QrDrawingKeepsAFourModuleBorderAndTheLeastScaleFor232Pixels) {
  // A short text is a version 1 code of 21 modules: 29 with the border, 8 px each (232 px).
  auto small = qr_svg("http://x/#r=a");
  ASSERT_TRUE(small);
  EXPECT_EQ(svg_side(*small), 232);
  // No dark module inside the border: every drawn square starts at 32 px or more.
  int min_x = 1 << 30, min_y = 1 << 30, max_x = 0;
  for (size_t at = small->find('M'); at != std::string::npos; at = small->find('M', at + 1)) {
    int x = 0, y = 0;
    // Skips a capital M that isn't followed by a pair of coordinates.
    if (std::sscanf(small->c_str() + at, "M%d,%dh", &x, &y) != 2) continue;
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
  }
  // Four modules of 8 px make 32. The finder pattern fills the top left corner of the code, so the
  // smallest start is exactly that.
  EXPECT_EQ(min_x, 32);
  EXPECT_EQ(min_y, 32);
  // The last column starts at 192: 232 less the right border of 32 and the module's own 8.
  EXPECT_EQ(max_x, 232 - 32 - 8);

  // A long text needs a larger version; the whole image still reaches 232 px and decodes.
  std::string long_text = "http://127.0.0.1/#" + std::string(400, 'x');
  auto big = qr_svg(long_text);
  ASSERT_TRUE(big);
  // The scale is a whole number, so the side may overshoot: 37 modules with the border would need
  // 7 px each, which is 259, as 6 px give only 222.
  EXPECT_GE(svg_side(*big), 232);
  test::TempDir dir;
  EXPECT_EQ(decode_qr(*big, dir), long_text);

  // The largest QR code holds 2953 bytes, so 3000 can't fit and must give an error with a message.
  auto too_long = qr_svg(std::string(3000, '\x01'));
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().message().empty());
}

TEST(Pairing, RefusesWithoutARelayOrWhileSwitchedOffAndKeepsTheOffer) {
  {
    // In a block of its own, so its destructor clears the variable before the next Fixture sets it
    // again.
    Fixture f("");
    f.enable();
    auto r = start_pairing(f.ctx, f.wall);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Remote control isn't set up in this build.");
  }
  Fixture f;
  f.enable();
  ASSERT_TRUE(start_pairing(f.ctx, f.wall));
  std::array<uint8_t, 16> code = f.shared.pending->code;
  f.enable(false);
  auto r = start_pairing(f.ctx, f.wall);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Turn on remote control first.");
  EXPECT_EQ(r.error().code(), "other");
  ASSERT_TRUE(f.shared.pending);
  // The refusal comes before a new code is made, so the offer already open stays valid.
  EXPECT_EQ(f.shared.pending->code, code);

  cancel_pairing(f.shared);
  EXPECT_FALSE(f.shared.pending);
  // Withdrawing when nothing is pending does nothing.
  cancel_pairing(f.shared);
  EXPECT_FALSE(f.shared.pending);
}

TEST(Pairing, StatusListsActiveDevicesWithTheirConnection) {
  Fixture f;
  auto live = pair_remote_device(*f.store, "Live", std::string(64, 'a'));
  auto unseen = pair_remote_device(*f.store, "Unseen", std::string(64, 'b'));
  auto gone = pair_remote_device(*f.store, "Gone", std::string(64, 'c'));
  ASSERT_TRUE(live && unseen && gone);
  // Pairing already sets the time a phone was last seen, so it is cleared by hand to get a device
  // without one.
  ASSERT_TRUE(run_statement(*f.store, "UPDATE remote_devices SET last_seen_at = NULL WHERE id = ?1",
                            *unseen));
  ASSERT_TRUE(revoke_remote_device(*f.store, *gone));
  {
    std::lock_guard lock(f.shared.mu);
    f.shared.state = ConnectionState::Error;
    f.shared.error = "Lost the relay: eof";
    // Indexing creates the session. A device counts as connected when a session carries its id.
    f.shared.sessions["p1"].device_id = *live;
    f.shared.sessions["p2"].pairing = true;  // still pairing: bound to nothing
  }
  RemoteStatus s = current_remote_status(f.shared, *f.store);
  EXPECT_TRUE(s.configured);
  // The relay address alone makes remote control configured. The switch in the settings is
  // separate and was never turned on here.
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.relay_url, "http://127.0.0.1:9");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "Lost the relay: eof");
  // The revoked device isn't listed.
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[0].name, "Live");
  EXPECT_TRUE(s.devices[0].connected);
  EXPECT_TRUE(s.devices[0].last_seen_at);
  EXPECT_EQ(s.devices[1].name, "Unseen");
  EXPECT_FALSE(s.devices[1].connected);
  EXPECT_FALSE(s.devices[1].last_seen_at);

  // An unreadable list shows as no devices.
  ASSERT_TRUE(f.store->with([](Conn& c) { return c.exec("DROP TABLE remote_devices"); }));
  EXPECT_TRUE(current_remote_status(f.shared, *f.store).devices.empty());

  // Changes the relay variable for f as well, so it comes after the last check that needs f's
  // address.
  Fixture none("");
  RemoteStatus off = current_remote_status(none.shared, *none.store);
  EXPECT_FALSE(off.configured);
  EXPECT_FALSE(off.relay_url);
  EXPECT_EQ(off.state, "off");
}

TEST(Pairing, DevicesKeepTheirOrderAndOnlyListedIdsAreConnected) {
  // Neither the ids nor the numbers are in rising order, so a sort inside the function would show.
  std::vector<RemoteDeviceRow> rows = {{"b", "B", 2, std::nullopt}, {"a", "A", 1, 5}};
  auto none = remote_devices_with_connection(rows, {});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].id, "b");
  EXPECT_FALSE(none[0].connected || none[1].connected);
  // "zz" belongs to no row: it adds no device and marks none.
  auto some = remote_devices_with_connection(rows, {"a", "zz"});
  EXPECT_FALSE(some[0].connected);
  EXPECT_TRUE(some[1].connected);
  EXPECT_EQ(some[1].last_seen_at, 5);
}

}  // namespace
}  // namespace ovik::remote
