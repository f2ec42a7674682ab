/*
 * Checks the decision whether a clipboard text is worth adding, and the watcher that acts on it.
 * The decision is tested alone, by feeding a sequence of texts to one ClipboardState, where each
 * answer depends on the steps before. The watcher tests replace the clipboard, the window focus
 * and the addition with members of the fixture: a test sets these, calls look() and then reads the
 * recorded additions and events.
 */
#include <gtest/gtest.h>

#include <span>

#include "grabber/clipboard.hpp"
#include "store/settings.hpp"
#include "support/account_fixture.hpp"
#include "support/temp_store.hpp"

namespace ovik {

namespace {

using Text = std::optional<std::string>;

}  // namespace

// The two key halves are the key bytes read as little-endian numbers, so 00..07 becomes
// 0x0706050403020100. clipboard_text_hash is only required to tell two texts apart, not to give a
// fixed value.
TEST(SipHash, MatchesTheReferenceVectorAndTheWatchersVariantDiffers) {
  // The reference implementation's test: key 00..0f, message 00..0e, SipHash-2-4.
  std::string msg;
  // Built byte by byte because the message starts with a zero byte, which would end a C string at
  // once.
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg, 2, 4),
            0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_NE(clipboard_text_hash("a"), clipboard_text_hash("b"));
}

TEST(ClipboardLinks, TakesOnlyANewTextCopiedElsewhereWithALink) {
  const std::string link = "see http://h.test/a.zip";
  struct Step {
    const char* what;
    Text text;
    bool focused;
    // The trimmed text when it is taken, none when it is passed over.
    Text taken;
  };
  // Only the last text is remembered. A missing text leaves that memory alone, so the same link
  // afterwards is still old; a blank text replaces it, so the link in the last step is new again.
  // A text seen while the window has the focus is remembered without being taken.
  const Step from_a_text[] = {
      {"the first text is only remembered", link, false, std::nullopt},
      {"no text changes nothing", std::nullopt, false, std::nullopt},
      {"the same text again", "  " + link + "\n", false, std::nullopt},
      {"a new text while the window has the focus", "http://h.test/b.zip", true, std::nullopt},
      {"...is not taken after the focus went either", "http://h.test/b.zip", false, std::nullopt},
      {"words without a link", "just words, ftp:/ nothing", false, std::nullopt},
      {"a new text with a link, trimmed", "\t" + link + " ", false, link},
      {"copied again: unchanged", link, false, std::nullopt},
      {"blank", "   ", false, std::nullopt},
      {"the earlier text once more is new again", link, false, link},
  };
  // A look that finds the clipboard empty has seen it: the first link copied after that is the
  // person's, not what was there before watching began.
  const std::string other = "http://h.test/b.zip";
  const Step from_nothing[] = {
      {"empty at the first look", std::nullopt, false, std::nullopt},
      {"still empty", std::nullopt, false, std::nullopt},
      {"the first link copied is taken", link, false, link},
      {"emptied again", std::nullopt, false, std::nullopt},
      {"the same link back is no new text", link, false, std::nullopt},
      {"another link is", other, false, other},
  };
  for (const auto& steps :
       {std::span<const Step>(from_a_text), std::span<const Step>(from_nothing)}) {
    // A new state for each sequence, kept through all its steps.
    ClipboardState s;
    for (const Step& st : steps)
      EXPECT_EQ(clipboard_links(s, st.text, st.focused), st.taken) << st.what;
  }
}

// The text is filled up to exactly the limit and ends in x, so trimming removes just the four
// spaces put around it and it still fits. One more x is too much.
TEST(ClipboardLinks, TheSizeLimitCountsTrimmedBytes) {
  std::string text = "http://h.test/a.zip ";
  text.resize(kMaxClipboardBytes, 'x');
  // A hash already in place makes the next text a later one; a first text would be refused
  // whatever its size.
  ClipboardState s{.last_hash = 1};
  EXPECT_TRUE(clipboard_links(s, "  " + text + "  ", false));
  // Puts the state back as it was before the first call, leaving the size as the difference
  // between the two.
  s.last_hash = 1;
  EXPECT_FALSE(clipboard_links(s, text + "x", false));
}

class ClipboardWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.db);
    watch(true);
  }
  // The setting is stored as JSON text: true without quotes is the boolean.
  void watch(bool on) {
    ASSERT_TRUE(set_setting(*store.db, "clipboard_watch", on ? "true" : "false"));
  }
  std::vector<nlohmann::json> found() {
    std::vector<nlohmann::json> out;
    for (auto& e : sink.events())
      if (e.first == "clipboard:found") out.push_back(e.second);
    return out;
  }

  test::TempStore store;
  test::RecordingSink sink;
  Text clipboard;
  bool focused = false;
  // Counts how often the watcher asks for the focus, to show that it does not ask while switched
  // off.
  int focus_asked = 0;
  std::vector<GrabberAddInput> calls;
  Result<GrabberAddResult> reply =
      GrabberAddResult{.added = 2, .package_ids = {"p-new-1", "p-new-2"}};
  // Declared last: it is built from the store and the sink and its callbacks read the members
  // above, so it must be destroyed before them.
  ClipboardWatcher watcher{*store.db, sink,
                           ClipboardAccess{[this] { return clipboard; },
                                           [this] {
                                             ++focus_asked;
                                             return focused;
                                           }},
                           [this](const GrabberAddInput& r) {
                             calls.push_back(r);
                             return reply;
                           }};
};

TEST_F(ClipboardWatch, ReportsExactlyThePackagesTheAdditionCreated) {
  clipboard = "http://h.test/a.zip";  // there when watching starts: remembered only
  watcher.look();
  clipboard = "http://h.test/a.zip http://h.test/b.zip";
  watcher.look();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source, LinkSource::Clipboard);
  EXPECT_EQ(calls[0].package_name, std::nullopt);
  EXPECT_EQ(found(),
            (std::vector<nlohmann::json>{{{"added", 2}, {"packageIds", {"p-new-1", "p-new-2"}}}}));

  // Nothing new, or a refusal: no event, and the text is not tried again.
  reply = GrabberAddResult{};
  clipboard = "http://h.test/c.zip";
  watcher.look();
  reply = fail(AppError::other("That's 6000 links. Add up to 5000 at a time."));
  clipboard = "http://h.test/d.zip";
  watcher.look();
  // The refused text was remembered, so this look makes no call: b, c and d give the three counted
  // below.
  watcher.look();
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(found().size(), 1u);
}

TEST_F(ClipboardWatch, AfterAnEmptyClipboardTheFirstCopiedLinkIsAddedAndASwitchOffForgetsIt) {
  watcher.look();  // nothing on the clipboard yet
  clipboard = "http://h.test/a.zip";
  watcher.look();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "http://h.test/a.zip");

  // An emptied clipboard keeps the watcher's memory; the look while switched off is what clears
  // it.
  clipboard.reset();
  watcher.look();
  watch(false);
  watcher.look();
  watch(true);
  clipboard = "http://h.test/b.zip";
  watcher.look();  // seen empty before the switch-off only: b is a first text
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ClipboardWatch, SwitchingOffForgetsSoTheNextTextIsAFirstOne) {
  clipboard = "http://h.test/a.zip";
  watcher.look();
  // The look above may have asked for the focus, so counting starts again here.
  focus_asked = 0;
  watch(false);
  clipboard = "http://h.test/b.zip";
  watcher.look();
  EXPECT_EQ(focus_asked, 0);  // off costs a settings read, nothing more
  watch(true);
  watcher.look();  // b is a first text again
  EXPECT_TRUE(calls.empty());
  clipboard = "http://h.test/c.zip";
  focused = true;
  watcher.look();
  EXPECT_TRUE(calls.empty());
  // A JSON string, not the boolean, so the watcher counts as switched off. The look at d then
  // forgets c, and e becomes a first text; had the string counted as on, d would have been added.
  ASSERT_TRUE(set_setting(*store.db, "clipboard_watch", "\"true\""));  // only the boolean counts
  focused = false;
  clipboard = "http://h.test/d.zip";
  watcher.look();
  watch(true);
  clipboard = "http://h.test/e.zip";
  watcher.look();
  EXPECT_TRUE(calls.empty());
}

}  // namespace ovik
