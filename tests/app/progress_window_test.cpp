/*
 * Checks how a download gets a window of its own. The label and page address are built from the
 * download's id, and the open command passes them to a fake app that records what was opened,
 * raised and closed. The label identifies the window, so opening the same id again raises it, and
 * deleting the download closes it. A download deleted while its window is being made must leave no
 * window behind.
 */
#include "app/commands/progress_window.hpp"

#include "downloads_fixture.hpp"
#include "store/downloads.hpp"

namespace ovik::app::test {
namespace {

// The label drops what it can't hold: the blank, the slash, é and the underscore vanish from "a
// b/é_-9". The page loses nothing, since it escapes each byte other than letters and digits, so é
// becomes %C3%A9 and even the hyphen %2D.
TEST(ProgressWindowNames, LabelKeepsSafeCharactersAndPageCarriesTheWholeId) {
  EXPECT_EQ(progress_window_label("0193a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b"),
            "progress-0193a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(progress_window_page("0193-ab"), "index.html?window=progress&id=0193%2Dab");
  EXPECT_EQ(progress_window_label("a b/é_-9"), "progress-ab-9");
  EXPECT_EQ(progress_window_page("a b/é_-9"),
            "index.html?window=progress&id=a%20b%2F%C3%A9%5F%2D9");
}

class ProgressWindowTest : public CommandsTest {};

TEST_F(ProgressWindowTest, OpensOnceThenRaises) {
  ASSERT_TRUE(insert_download(*store.db, download_row("d-1", "http://x/a", "a", "/s")));
  EXPECT_TRUE(ok("progress_window_open", {{"id", "d-1"}}).is_null());
  EXPECT_TRUE(ok("progress_window_open", {{"id", "d-1"}}).is_null());
  ASSERT_EQ(app->opened.size(), 1u);
  const WindowRequest& w = app->opened[0];
  EXPECT_EQ(w.label, "progress-d-1");
  EXPECT_EQ(w.page, "index.html?window=progress&id=d%2D1");
  EXPECT_EQ(std::vector<int>({w.width, w.height, w.min_width, w.min_height}),
            std::vector<int>({460, 440, 380, 320}));
  EXPECT_EQ(w.title, "a") << "titled with the download's name before its page has loaded";
  EXPECT_EQ(app->raised, std::vector<std::string>{"progress-d-1"});

  // A second download is needed here, because d-1 already has a window and would just be raised.
  ASSERT_TRUE(insert_download(*store.db, download_row("d-2", "http://x/b", "b", "/s")));
  app->window_error = "no display";
  EXPECT_EQ(err("progress_window_open", {{"id", "d-2"}})["message"],
            "Couldn't open the window: no display");
}

TEST_F(ProgressWindowTest, APopOutGoesWithItsDownload) {
  for (const char* id : {"d-1", "d-2"}) {
    ASSERT_TRUE(insert_download(*store.db, download_row(id, "http://x/a", id, "/s")));
    ok("progress_window_open", {{"id", id}});
  }
  // "gone" names no download; it neither stops the delete nor adds a closed window.
  ok("download_delete", {{"ids", {"d-1", "gone"}}, {"deleteFiles", false}});
  EXPECT_EQ(app->closed, std::vector<std::string>{"progress-d-1"});
  EXPECT_TRUE(app->has_window("progress-d-2"));

  // Deleted while its window was being made: the window goes at once.
  ASSERT_TRUE(insert_download(*store.db, download_row("d-3", "http://x/c", "c", "/s")));
  app->while_opening = [&] { ASSERT_TRUE(delete_download(*store.db, "d-3")); };
  EXPECT_EQ(err("progress_window_open", {{"id", "d-3"}})["code"], "not_found");
  EXPECT_FALSE(app->has_window("progress-d-3"));
}

}  // namespace
}  // namespace ovik::app::test
