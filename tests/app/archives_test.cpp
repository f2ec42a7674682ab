// The archive and password commands through the dispatcher, as the front end calls them.
#include <gtest/gtest.h>

#include "app/downloads_fixture.hpp"
#include "store/archives.hpp"
#include "store/packages.hpp"
#include "store/vault.hpp"

namespace ovik::app::test {
namespace {

TEST_F(CommandsTest, SavedPasswordsAreListedWithoutTheirText) {
  auto list = ok("archive_password_add", {{"value", "pässwörd\r\n"}});
  ASSERT_EQ(list.size(), 1u);
  // An exact field count, so an added field that exposed the password would fail here.
  EXPECT_EQ(list[0].size(), 4u);
  EXPECT_EQ(list[0]["hits"], 0);
  // Counts characters, not bytes: the text is 10 bytes in UTF-8. The trailing line break is gone
  // too, which is why adding it again without one is a duplicate.
  EXPECT_EQ(list[0]["length"], 8);
  EXPECT_TRUE(list[0]["lastUsedAt"].is_null());
  EXPECT_EQ(
      call("archive_password_add", {{"value", "pässwörd"}}),
      (nlohmann::json{
          {"err", {{"code", "other"}, {"message", "That password is already in the list."}}}}));
  const std::string id = list[0]["id"];
  EXPECT_EQ(ok("archive_password_reveal", {{"id", id}}), "pässwörd");
  EXPECT_EQ(err("archive_password_reveal", {{"id", "nope"}})["code"], "not_found");
  EXPECT_EQ(ok("archive_passwords_list", nlohmann::json::object()), list);
  EXPECT_EQ(ok("archive_password_remove", {{"id", id}}), nlohmann::json::array());
  // Removing an id that is already gone is no failure.
  EXPECT_EQ(ok("archive_password_remove", {{"id", id}}), nlohmann::json::array());
}

// Writes the rows straight to the store, past the command that refuses duplicates. The two sealed
// values differ because each seal draws its own nonce, so only the clear texts show that they
// match.
TEST_F(CommandsTest, APasswordSavedTwiceBeforeIsListedOnce) {
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(insert_archive_password(*store.db, *seal_secret("twice")));
  auto list = ok("archive_passwords_list", nlohmann::json::object());
  ASSERT_EQ(list.size(), 1u);
  // The extra row is gone from the store as well, not just left out of the reply.
  EXPECT_EQ(list_archive_passwords(*store.db)->size(), 1u);
}

TEST_F(CommandsTest, UnpackNowSaysWhenThereIsNothingToUnpack) {
  auto pkg =
      create_package(*store.db, NewPackage{"p", folder("p").string(), PackageStage::Downloads,
                                           LinkSource::Manual, std::nullopt, true});
  ASSERT_TRUE(pkg);
  EXPECT_EQ(
      call("archive_extract_now", {{"packageId", *pkg}}),
      (nlohmann::json{
          {"err",
           {{"code", "other"},
            {"message", "No archives to unpack in this package (or they're already done)."}}}}));
  // Gives the package a set directly in the store; the path is only a name here, as no such
  // archive is created.
  auto id = insert_archive_set(*store.db, *pkg, ArchiveSetKind::Zip, "a", "/x/a.zip", {"/x/a.zip"});
  ASSERT_TRUE(id && *id);
  auto sets = ok("archive_list", nlohmann::json::object());
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["status"], "waiting");
  // Moves the set out of "waiting", so that the retry below has a state to change back.
  ASSERT_TRUE(set_archive_status(*store.db, **id, ArchiveSetStatus::NeedsPassword, "wrong_password",
                                 0, {}, {}));
  EXPECT_TRUE(
      ok("archive_retry", {{"id", **id}, {"password", nullptr}, {"remember", false}}).is_null());
  EXPECT_EQ(ok("archive_list", nlohmann::json::object())[0]["status"], "waiting");
  // Counts over the whole test, so a second event from any step would fail it.
  EXPECT_EQ(sink.count("archive:changed"), 1u);
}

}  // namespace
}  // namespace ovik::app::test
