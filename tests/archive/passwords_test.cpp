#include "archive/passwords.hpp"

#include <gtest/gtest.h>

#include "archive/job_fixture.hpp"
#include "store/vault.hpp"

namespace ovik::test {
namespace {

class Passwords : public ArchiveJobTest {
 protected:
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
  for (int i = 0; i < 500; ++i) e500 += "é";
  struct Case {
    std::string value;
    std::optional<std::string> refused;
  };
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
  EXPECT_EQ(view[0].length, 7);
  EXPECT_EQ(view[0].hits, 0);
  EXPECT_EQ(view[0].last_used_at, std::nullopt);
  EXPECT_EQ(reveal_archive_password(*engine, view[0].id), "ünïcödé");
  EXPECT_EQ(reveal_archive_password(*engine, "nope"), std::unexpected(AppError::not_found()));
}

}  // namespace
}  // namespace ovik::test
