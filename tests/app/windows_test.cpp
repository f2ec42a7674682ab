/*
 * Tables of inputs and expected answers for the decisions around windows: which pages and labels
 * belong to the app, where a navigation goes, how a window is placed on a screen, and which
 * operations a window may call. The tests share no state and can run in any order. Only the render
 * node test touches the disk, inside a temporary folder of its own.
 */
#include "app/windows.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/config/permissions.hpp"
#include "support/temp_store.hpp"

namespace ovik::app {
namespace {

TEST(Windows, OnlyAppPagesAndLabelsCount) {
  for (const char* uri : {"ovik://localhost/", "ovik://localhost/index.html?window=progress&id=1",
                          "ovik://localhost"})
    EXPECT_TRUE(is_app_page_uri(uri)) << uri;
  for (const char* uri : {"ovik://localhost.evil/", "ovik://localhost:8080/", "https://localhost/",
                          "OVIK://localhost/", "about:blank", "ovik://other/"})
    EXPECT_FALSE(is_app_page_uri(uri)) << uri;
  for (const char* l : {"main", "progress-0193b"}) EXPECT_TRUE(is_app_window_label(l)) << l;
  // "progress-" fails because at least one character has to follow the dash.
  for (const char* l : {"Main", "main2", "progress", "progress-", "other"})
    EXPECT_FALSE(is_app_window_label(l)) << l;
}

TEST(Windows, TheGpuCompositesOnlyWhereThereIsARenderNode) {
  ovik::test::TempDir dir;
  EXPECT_FALSE(gpu_compositing(dir / "dri")) << "no such folder";
  std::filesystem::create_directories(dir / "dri" / "by-path");
  std::ofstream(dir / "dri" / "card0");  // a display node alone: no GPU to draw with
  EXPECT_FALSE(gpu_compositing(dir / "dri"));
  // This one file flips the answer. An empty plain file is enough, so the test needs no real
  // device.
  std::ofstream(dir / "dri" / "renderD128");
  EXPECT_TRUE(gpu_compositing(dir / "dri"));
}

TEST(Windows, OpenerTakesOnlyWebAddresses) {
  for (const char* u : {"https://example.com/a?b", "http://127.0.0.1:8080/", "HTTPS://Example.com"})
    EXPECT_TRUE(is_openable_url(u)) << u;
  // Besides the other schemes, this covers web addresses with no host and ones holding a space or
  // a line break.
  for (const char* u : {"file:///etc/passwd", "mailto:a@b.c", "tel:123", "javascript:alert(1)",
                        "ovik://localhost/", "https://", "https:///x", "https://a b",
                        "https://a\nb", "/usr/bin/xterm", "smb://host/share"})
    EXPECT_FALSE(is_openable_url(u)) << u;
}

TEST(Windows, NavigationStaysInTheAppOrLeavesIt) {
  using V = NavigationVerdict;
  struct Case {
    NavigationRequest r;
    V want;
  } cases[] = {
      {{.uri = "ovik://localhost/index.html"}, V::Allow},
      {{.uri = "ovik://localhost/?window=progress&id=1", .link_clicked = true}, V::Allow},
      {{.uri = "https://example.com/", .link_clicked = true}, V::OpenOutside},
      {{.uri = "https://example.com/"}, V::Ignore},  // a script moving the page away
      {{.uri = "file:///home/u/x.html", .link_clicked = true}, V::Ignore},
      {{.uri = "https://example.com/", .new_window = true}, V::OpenOutside},
      {{.uri = "ovik://localhost/", .new_window = true}, V::Ignore},
      {{.uri = "javascript:alert(1)", .new_window = true}, V::Ignore},
      {{.uri = "https://example.com/", .link_clicked = true, .with_modifier = true},
       V::OpenOutside},
      {{.uri = "ovik://localhost/x", .link_clicked = true, .with_modifier = true}, V::Ignore},
      {{.uri = "about:blank"}, V::Allow},
      {{.uri = "data:text/html,x", .link_clicked = true}, V::Ignore},
      {{.uri = "about:blank", .new_window = true}, V::Ignore},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.r), c.want) << c.r.uri;
}

TEST(Windows, AWindowIsFittedWhollyOntoItsScreen) {
  // A 900-pixel-high screen at twice the scale: 640 by 450 logical pixels, the lowest 30 of them
  // a panel. The pop-out: 460 by 440 inside a 30-pixel title bar, at least 380 by 350 outside.
  const ScreenBox area{0, 0, 640, 420};
  struct Case {
    const char* what;
    ScreenBox outer;
    ScreenBox area;
    ScreenBox fitted;
  };
  // Size is settled before position. On the second monitor the height of 470 fits into 600, so
  // only y changes, from 700 to 600 - 470 = 130; x stays, as 1500 + 460 = 1960 is left of the edge
  // at 2080. In the 300 by 300 area the least size wins over the area, so the window hangs over
  // the right and bottom edges.
  const Case cases[] = {
      {"inside stays", {10, 0, 460, 400}, area, {10, 0, 460, 400}},
      {"too tall shrinks to the area", {0, 0, 460, 470}, area, {0, 0, 460, 420}},
      {"centred too tall shrinks and rises", {90, 40, 460, 470}, area, {90, 0, 460, 420}},
      {"off the bottom moves up", {0, 100, 460, 400}, area, {0, 20, 460, 400}},
      {"off the right and top moves in", {300, -25, 460, 400}, area, {180, 0, 460, 400}},
      {"smaller than its least starts at the corner",
       {50, 50, 460, 470},
       {0, 0, 300, 300},
       {0, 0, 380, 350}},
      {"a second monitor's own area",
       {1500, 700, 460, 470},
       {1280, 0, 800, 600},
       {1500, 130, 460, 470}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_on_screen(c.outer, c.area, 380, 350), c.fitted) << c.what;
}

TEST(Permissions, BothWindowKindsAndNothingElse) {
  using config::window_may_call;
  // An operation is granted only when its name, the window's label and the page's origin all pass;
  // the checks below spoil the label and the origin one at a time.
  for (const char* op :
       {"plugin:dialog|open", "plugin:opener|open_url", "plugin:notification|notify",
        "plugin:notification|is_permission_granted", "plugin:notification|request_permission"}) {
    EXPECT_TRUE(window_may_call(op, "main", true)) << op;
    EXPECT_TRUE(window_may_call(op, "progress-0193", true)) << op;
    for (const char* label : {"Main", "mainx", "xmain", "progress", "progres-1", ""})
      EXPECT_FALSE(window_may_call(op, label, true)) << op << " " << label;
    EXPECT_FALSE(window_may_call(op, "main", false)) << "other-origin page: " << op;
  }
  // Most of these share a plugin with an allowed operation, so a check on the plugin's name alone
  // would fail here.
  for (const char* op :
       {"plugin:dialog|save", "plugin:dialog|message", "plugin:updater|check",
        "plugin:window|close", "plugin:window|hide", "plugin:opener|open_path", "download_list"})
    EXPECT_FALSE(window_may_call(op, "main", true)) << op;
}

TEST(Permissions, Glob) {
  using config::glob_match;
  EXPECT_TRUE(glob_match("progress-*", "progress-"));
  // A star in the text is an ordinary character; only the pattern's star is special.
  EXPECT_TRUE(glob_match("progress-*", "progress-a*b"));
  // The last star has to stretch over "YbZ", past a second "b", to reach the final "c".
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXbYbZ"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace ovik::app
