/*
 * Adds one watch folder through the fixture, tries bad and repeated paths against it, then removes
 * it, checking the list that each successful call answers with.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/downloads_fixture.hpp"

namespace ovik::app::test {

class WatchFolderCommands : public CommandsTest {};

TEST_F(WatchFolderCommands, AddTrimsChecksAndAnswersTheWholeList) {
  const auto inbox = folder("inbox").string();
  std::ofstream(store.dir / "file.txt") << "x";

  auto list = ok("watch_folder_add", {{"path", "  " + inbox + "\t"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], inbox);
  EXPECT_EQ(list[0]["enabled"], true);

  // A plain file, a relative name, a missing folder and a blank string all get the same message.
  for (const std::string& bad : {(store.dir / "file.txt").string(), std::string("inbox"),
                                 (store.dir / "missing").string(), std::string("  ")})
    EXPECT_EQ(err("watch_folder_add", {{"path", bad}})["message"], "Choose a folder that exists.")
        << bad;
  EXPECT_EQ(err("watch_folder_add", {{"path", inbox}})["message"],
            "That folder is already watched.");

  const std::string id = list[0]["id"];
  // Removing an unknown id is no error; the one folder stays.
  EXPECT_EQ(ok("watch_folder_remove", {{"id", "unknown"}}).size(), 1u);
  EXPECT_EQ(ok("watch_folder_remove", {{"id", id}}).size(), 0u);
}

}  // namespace ovik::app::test
