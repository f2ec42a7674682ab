/*
 * Follows paired devices through their life in the store: pairing, lookup by key digest, being
 * seen, revocation and pairing again. A device is one row per digest, so pairing a known key
 * renews its row and keeps its id. Times are set back by SQL to small numbers before a call, which
 * makes a renewed stamp easy to tell from an old one. The last tests cover damaged rows, refused
 * writes and several threads pairing one key.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download_rows.hpp"
#include "store/remote_devices.hpp"
#include "support/temp_store.hpp"

using namespace ovik;
using ovik::test::dump;
using ovik::test::scalar;
using ovik::test::sql;
using ovik::test::TempStore;

namespace {

// Digests as remote control writes them: 64 lower-case hex digits.
const std::string kPhoneA(64, 'a');
const std::string kPhoneB(64, 'b');
const std::string kPhoneC(64, 'c');

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed
// pairing is reported and gives an empty id, and the test goes on.
std::string pair(Db& db, std::string_view name, std::string_view key_hash) {
  auto id = pair_remote_device(db, name, key_hash);
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : std::string();
}

// A failed read comes back as a single entry holding the error message, so the comparison fails
// and shows the reason.
std::vector<std::string> listed_names(Db& db) {
  auto rows = list_remote_devices(db);
  if (!rows) return {rows.error().message()};
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.name);
  return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(RemoteDevices, PairingTheSameKeyAgainRenewsItsRow) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string id = pair(*s, "Pixel", kPhoneA);
  EXPECT_EQ(id.size(), 36u);
  auto rows = list_remote_devices(*s).value();
  ASSERT_EQ(rows.size(), 1u);
  // Never marked seen: the pairing itself counts as the first visit.
  EXPECT_GT(rows[0].paired_at, 0);
  EXPECT_EQ(rows[0].last_seen_at, rows[0].paired_at);

  // Two different small times. After the renewal both must hold the new pairing time, so neither 5
  // nor 6 may survive.
  sql(*s, "UPDATE remote_devices SET paired_at = 5, last_seen_at = 6");
  // The digest identifies the device and the name does not: a new name under the same key updates
  // the row and keeps the id.
  EXPECT_EQ(pair(*s, "Pixel 8", kPhoneA), id);
  rows = list_remote_devices(*s).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].name, "Pixel 8");
  EXPECT_GT(rows[0].paired_at, 6);
  EXPECT_EQ(rows[0].last_seen_at, rows[0].paired_at);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM remote_devices"), 1);
  EXPECT_EQ(find_remote_device(*s, kPhoneA).value(), id);
}

TEST(RemoteDevices, RevokedDeviceIsHiddenUntilItPairsAgain) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string a = pair(*s, "A", kPhoneA);
  const std::string b = pair(*s, "B", kPhoneB);

  ASSERT_TRUE(revoke_remote_device(*s, a));
  EXPECT_EQ(listed_names(*s), Names{"B"});
  EXPECT_EQ(find_remote_device(*s, kPhoneA).value(), std::nullopt);
  // A key that was never paired gets the same empty answer as a revoked one, and neither is an
  // error.
  EXPECT_EQ(find_remote_device(*s, kPhoneC).value(), std::nullopt);
  EXPECT_EQ(find_remote_device(*s, kPhoneB).value(), b);
  // The row and its digest stay.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM remote_devices"), 2);

  // A second revocation keeps the first one's time.
  sql(*s, "UPDATE remote_devices SET revoked_at = 7 WHERE name = 'A'");
  // The time of 7 set above would turn into the current time if the second call wrote again.
  ASSERT_TRUE(revoke_remote_device(*s, a));
  EXPECT_EQ(scalar(*s, "SELECT revoked_at FROM remote_devices WHERE name = 'A'"), 7);

  // A revoked device still gets its last-seen time.
  sql(*s, "UPDATE remote_devices SET last_seen_at = 1 WHERE name = 'A'");
  ASSERT_TRUE(mark_remote_device_seen(*s, a));
  EXPECT_GT(scalar(*s, "SELECT last_seen_at FROM remote_devices WHERE name = 'A'"), 1);

  // Pairing with the old key lifts the revocation on the same row, so the id is the one from
  // before.
  EXPECT_EQ(pair(*s, "A again", kPhoneA), a);
  EXPECT_EQ(find_remote_device(*s, kPhoneA).value(), a);
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM remote_devices WHERE revoked_at IS NULL"), 2);
  // B now leads, since the renewed pairing of the other device is the later one.
  EXPECT_EQ(listed_names(*s), (Names{"B", "A again"}));
}

TEST(RemoteDevices, SeenAndRevokeOfUnknownIdsChangeNothing) {
  TempStore s;
  ASSERT_TRUE(s.db);
  const std::string a = pair(*s, "A", kPhoneA);
  // With a fixed time in the row, a call that touched the wrong device would show up in the dump.
  sql(*s, "UPDATE remote_devices SET last_seen_at = 3");
  const std::string before = dump(*s, "SELECT * FROM remote_devices");
  // Both calls succeed for an unknown id, so callers cannot learn from the result whether a device
  // exists.
  EXPECT_TRUE(mark_remote_device_seen(*s, "no-such-device"));
  EXPECT_TRUE(revoke_remote_device(*s, "no-such-device"));
  EXPECT_EQ(dump(*s, "SELECT * FROM remote_devices"), before);

  ASSERT_TRUE(mark_remote_device_seen(*s, a));
  auto rows = list_remote_devices(*s).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].last_seen_at.value(), 3);
}

TEST(RemoteDevices, ListRunsInPairingOrder) {
  TempStore s;
  ASSERT_TRUE(s.db);
  pair(*s, "first", kPhoneA);
  pair(*s, "second", kPhoneB);
  pair(*s, "third", kPhoneC);
  // Times apart, and unlike the order in which the rows were written.
  sql(*s, "UPDATE remote_devices SET paired_at = 30 WHERE name = 'first'");
  sql(*s, "UPDATE remote_devices SET paired_at = 10 WHERE name = 'second'");
  sql(*s, "UPDATE remote_devices SET paired_at = 20, last_seen_at = NULL WHERE name = 'third'");
  // Follows the pairing times 10, 20 and 30, not the order of the inserts.
  EXPECT_EQ(listed_names(*s), (Names{"second", "third", "first"}));
  // Entry 1 is "third", whose missing time comes through as empty and does not fail the list.
  EXPECT_EQ(list_remote_devices(*s).value()[1].last_seen_at, std::nullopt);

  // Pairing again counts as the latest pairing.
  pair(*s, "second", kPhoneB);
  // The renewed time is the current one, far above 20 and 30, so "second" moves from first place
  // to last.
  EXPECT_EQ(listed_names(*s), (Names{"third", "first", "second"}));
}

TEST(RemoteDevices, ValueOfTheWrongTypeFailsTheList) {
  // Text and a fraction where a whole number belongs, and a blob where text belongs. SQLite keeps
  // such values in the column, so the check has to happen on reading.
  const std::vector<std::string> damage = {
      "UPDATE remote_devices SET paired_at = 'soon'",
      "UPDATE remote_devices SET paired_at = 1.5",
      "UPDATE remote_devices SET last_seen_at = 'later'",
      "UPDATE remote_devices SET name = x'41'",
  };
  for (const auto& change : damage) {
    TempStore s;
    ASSERT_TRUE(s.db);
    pair(*s, "A", kPhoneA);
    pair(*s, "B", kPhoneB);
    // Only B is damaged. A alone would read well, but the list must fail and not come back short.
    sql(*s, change + " WHERE name = 'B'");
    auto r = list_remote_devices(*s);
    ASSERT_FALSE(r) << change;
    EXPECT_EQ(r.error().code(), "db");
  }
}

TEST(RemoteDevices, FailedPairingIsReportedAndChangesNothing) {
  TempStore s;
  ASSERT_TRUE(s.db);
  pair(*s, "A", kPhoneA);
  const std::string before = dump(*s, "SELECT * FROM remote_devices");
  // Pairing writes in two ways, and each case makes one of them fail.
  struct Case {
    std::string trigger;
    std::string key_hash;  // an existing key is renewed, a new one inserted
  };
  const std::vector<Case> cases = {
      {"BEFORE UPDATE ON remote_devices", kPhoneA},
      {"BEFORE INSERT ON remote_devices", kPhoneB},
  };
  for (const auto& c : cases) {
    // RAISE(ABORT) makes the write fail inside SQLite with the given text, which the error message
    // then carries after its prefix.
    sql(*s,
        "CREATE TEMP TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = pair_remote_device(*s, "new name", c.key_hash);
    ASSERT_FALSE(r) << c.trigger;
    EXPECT_EQ(r.error().code(), "db");
    EXPECT_EQ(r.error().message(), "Database error: refused");
    EXPECT_EQ(dump(*s, "SELECT * FROM remote_devices"), before);
    // The next case creates a trigger of the same name.
    sql(*s, "DROP TRIGGER refuse");
  }
}

TEST(RemoteDevices, ConcurrentPairingsOfOneKeyMakeOneRow) {
  TempStore s;
  ASSERT_TRUE(s.db);
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> ids(8);
  {
    // Leaving this block joins the threads, so the ids are complete before they are compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i)
      threads.emplace_back([&, i] {
        auto id = pair_remote_device(*s, "phone " + std::to_string(i), kPhoneA);
        // An error text takes the place of the id, so a single failed thread shows up as a
        // mismatch below.
        ids[i] = id ? *id : id.error().message();
      });
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Also catches the case where the threads agree on the same error and no row was made.
  EXPECT_EQ(scalar(*s, "SELECT count(*) FROM remote_devices"), 1);
}
