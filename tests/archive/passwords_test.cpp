/*
 * Runs the archive password list against the fixture's store: adding by hand, listing, revealing
 * one entry, remembering a password and folding repeats. Rows hold sealed bytes, so equality is
 * checked on unsealed text, in the order saved_rows() gives.
 */
#include "archive/passwords.hpp"

#include <gtest/gtest.h>

#include "archive/job_fixture.hpp"
#include "store/vault.hpp"

namespace ovik::test {
namespace {

class Passwords : public ArchiveJobTest {
 protected:
  // Dereferences each unsealed value unchecked, so every saved row must open. The folding test
  // reads rows one by one once it has stored a row that cannot be unsealed.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& r : saved_rows()) out.push_back(*unseal_secret(r.value_enc));
    return out;
  }
};

TEST_F(Passwords, LengthLineBreaksAndDuplicatesAreChecked) {
  const std::string too_long = "Passwords are 1 to 500 characters.";
  const std::string dup = "That password is already in the list.";
  std::string e500;
  // Two bytes each in UTF-8, so this is 500 characters in 1000 bytes and a limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 500; ++i) e500 += "é";
  struct Case {
    std::string value;
    std::optional<std::string> refused;
  };
  // Order matters, as all cases add to one list. "crlf\r\n\r\n" is stored as "crlf", which makes
  // the later "crlf\n" a duplicate, while "\r\n\n" trims to nothing and gets the length message.
  // Trailing spaces and inner breaks are kept, so "space " and "space" are two entries.
  const std::vector<Case> cases = {
      {std::string(500, 'a'), {}},
      {std::string(501, 'a'), too_long},
      {e500, {}},
      {"crlf\r\n\r\n", {}},
      {"\r\n\n", too_long},
      {"", too_long},
      {"space ", {}},
      {"space", {}},
      {"crlf\n", dup},
      {"space ", dup},
      {"inner\nbreak", {}},
  };
  for (const auto& c : cases) {
    auto r = add_archive_password(*engine, c.value);
    if (c.refused) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), AppError::other(*c.refused)) << c.value;
    } else {
      EXPECT_TRUE(r) << c.value;
    }
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{std::string(500, 'a'), e500, "crlf", "space ",
                                               "space", "inner\nbreak"}));
}

TEST_F(Passwords, TheListCountsCharactersAndRevealOpensOne) {
  ASSERT_TRUE(add_archive_password(*engine, "ünïcödé"));
  auto rows = *list_archive_passwords(db());
  auto view = saved_passwords_from_rows(rows);
  ASSERT_EQ(view.size(), 1u);
  // Seven characters, though four of them take two bytes and the text is 11 bytes long.
  EXPECT_EQ(view[0].length, 7);
  EXPECT_EQ(view[0].hits, 0);
  EXPECT_EQ(view[0].last_used_at, std::nullopt);
  EXPECT_EQ(reveal_archive_password(*engine, view[0].id), "ünïcödé");
  EXPECT_EQ(reveal_archive_password(*engine, "nope"), std::unexpected(AppError::not_found()));
}

TEST_F(Passwords, RememberingJoinsAnEqualSavedPasswordAndFoldingMergesEarlierRepeats) {
  ASSERT_TRUE(add_archive_password(*engine, "kept"));
  const std::string kept = saved_rows().front().id;
  // Unlike adding by hand, remembering a password already in the list succeeds and returns the id
  // of the existing row.
  EXPECT_EQ(remember_archive_password(db(), "kept"), kept);
  auto fresh = remember_archive_password(db(), "fresh");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, kept);
  EXPECT_EQ(texts(), (std::vector<std::string>{"kept", "fresh"}));

  // Rows saved twice before repeats were refused, and one the vault can no longer open.
  for (const std::string t : {"fresh", "kept", "fresh"})
    ASSERT_TRUE(insert_archive_password(db(), *seal_secret(t)));
  ASSERT_TRUE(insert_archive_password(db(), std::vector<uint8_t>(40, 7)));
  // The hit goes to the row just inserted, last in the list until now. It comes first in the rows
  // read below.
  ASSERT_TRUE(record_archive_password_hit(db(), saved_rows().back().id));
  ASSERT_TRUE(fold_equal_archive_passwords(db()));
  const auto rows = saved_rows();
  // Six rows shrink to three: two "kept" become one, three "fresh" become one, and the unreadable
  // row stays. The id checks below show that the earliest row of each group survives.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].hits, 1);  // the unreadable one, left alone
  EXPECT_EQ(*unseal_secret(rows[1].value_enc), "kept");
  EXPECT_EQ(rows[1].id, kept);
  EXPECT_EQ(*unseal_secret(rows[2].value_enc), "fresh");
  EXPECT_EQ(rows[2].id, *fresh);
}

}  // namespace
}  // namespace ovik::test
