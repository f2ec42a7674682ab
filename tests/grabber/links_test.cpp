#include <gtest/gtest.h>

#include <thread>

#include "grabber/links.hpp"

using ovik::base_name;
using ovik::extract_links;
using ovik::group_into_packages;
using ovik::PackagePlan;
using Links = std::vector<std::string>;

TEST(ExtractLinks, TrimsFindsAndDeduplicates) {
  struct Case {
    std::string text;
    Links links;
  };
  const Case cases[] = {
      {"See (https://host/a_(1).zip), and https://host/b.zip.",
       {"https://host/a_(1).zip", "https://host/b.zip"}},
      {"https://host/f?a=1&amp;b=2", {"https://host/f?a=1&b=2"}},
      {"get https://host/a&amp;", {"https://host/a&amp"}},
      {"HTTP://HOST/A.ZIP", {"HTTP://HOST/A.ZIP"}},
      {"Ftp://host/x and hTTpS://host/y", {"Ftp://host/x", "hTTpS://host/y"}},
      {"xhttp://host/a", {}},
      {"x-http://host/a", {"http://host/a"}},
      {"_http://host/a 9http://host/b \xC3\xA9http://host/c", {}},  // word characters before
      {"https://host/a.zip#one then https://host/a.zip", {"https://host/a.zip#one"}},
      {"https://host/x?b=1&a=2 https://HOST:443/x?a=2&b=1#z", {"https://host/x?b=1&a=2"}},
      {"http:// http://:80/x http://", {}},
      {"end http://", {}},
      {"<http://host/a>\"http://host/b\"'http://host/c'[http://host/d]{http://host/e}",
       {"http://host/a", "http://host/b", "http://host/c", "http://host/d", "http://host/e"}},
      {"http://host/a|b`c\\d^e", {"http://host/a"}},
      {"Really?! http://host/x?!,.:;'\"", {"http://host/x"}},
      {"(http://host/a))", {"http://host/a"}},
      {"http://host/(a)(b)", {"http://host/(a)(b)"}},
      {"http://host/a\xC2\xA0http://host/b\xE3\x80\x80http://host/c\xC2\x85",
       {"http://host/a", "http://host/b", "http://host/c"}},  // Unicode white space ends links
      {"http://host/caf\xC3\xA9 http://host/caf%C3%A9", {"http://host/caf\xC3\xA9"}},
      {"http://h\xFFost/a http://ok/\xFF", {"http://h", "http://ok/"}},  // stops at bad UTF-8
      {"mailto:a@b.c file:///etc/passwd ws://host/x", {}},
      {"no links here, only :// and http:/host", {}},
      {"", {}},
      {"http://exa mple.com/ http://[::1]:8080/x", {"http://exa"}},  // "[" ends a link
      // A host of full stops names no server: "..", ".", also percent-encoded.
      {"http://../a.zip http://%2e%2e/b.zip http://./c https://%2E/d ftp://.../e http://ok/f",
       {"http://ok/f"}},
      {"http://a..b/x http://.a./y", {"http://a..b/x", "http://.a./y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_links(c.text), c.links) << c.text;
}

TEST(ExtractLinks, ManyLinksKeepOrderOfFirstAppearance) {
  std::string text;
  Links want;
  for (int i = 0; i < 3000; ++i) {
    std::string link = "https://host/f" + std::to_string(i % 1000) + ".bin";
    text += "line " + link + ",\n";
    if (i < 1000) want.push_back(link);
  }
  EXPECT_EQ(extract_links(text), want);
}

TEST(ExtractLinks, ThreadsShareThePatternsSafely) {
  // Run on its own (as ctest runs each test), the first calls race to compile the patterns;
  // every thread must still see the same result.
  const std::string text = "a http://host/x.part1.rar, b (ftp://host/y) c https://host/z?b&amp;a.";
  const Links want = {"http://host/x.part1.rar", "ftp://host/y", "https://host/z?b&a"};
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bool same = true;
      for (int i = 0; i < 200; ++i) {
        same = same && extract_links(text) == want && base_name("x.part1.rar") == "x";
      }
      ok[t] = same;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST(BaseName, StripsPartAndExtensionSuffixes) {
  struct Case {
    const char* name;
    const char* base;
  };
  const Case cases[] = {
      {"Movie.Part01.rar", "Movie"},
      {"movie.part2.rar", "movie"},
      {"movie.r00", "movie"},
      {"movie.r123", "movie"},
      {"movie.7z.001", "movie"},
      {"movie.ZIP.002", "movie"},
      {"movie.z01", "movie"},
      {"backup.tar.gz", "backup"},
      {"backup.TAR.ZST", "backup"},
      {"show.s01e02.mkv", "show.s01e02"},
      {"movie.part01.exe", "movie.part01"},
      {"track_01_.mp3", "track_01"},
      {"Setup - .exe", "Setup"},
      {"readme", "readme"},
      {".zip", ".zip"},
      {"archive.toolong", "archive.toolong"},
      {"a.rar.x", "a.rar"},
      {" spaced \xE3\x80\x80.txt", "spaced"},
      {"clip.r\xD9\xA1\xD9\xA2", "clip"},                  // Arabic-Indic digits count as digits
      {"clip.\xD9\xA1\xD9\xA2", "clip.\xD9\xA1\xD9\xA2"},  // but not in a plain extension
      {"movie.part\xD9\xA1.rar", "movie"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base_name(c.name), c.base) << c.name;
}

namespace {
struct Plan {
  std::string name;
  std::vector<size_t> indices;
  bool own_folder;
  bool operator==(const Plan&) const = default;
};
std::vector<Plan> plans_of(const std::vector<PackagePlan>& p) {
  std::vector<Plan> out;
  for (const auto& x : p) out.push_back({x.name, x.link_indices, x.own_folder});
  return out;
}
}  // namespace

TEST(GroupIntoPackages, GroupsByBaseNameWithMixedRest) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> package;
    std::vector<Plan> plans;
  };
  const Case cases[] = {
      {{"movie.part1.rar", "Movie.part2.rar", "notes.txt", "photo.jpg"},
       std::nullopt,
       {{"movie", {0, 1}, true}, {"Various files (2)", {2, 3}, false}}},
      {{"a.zip", "b.zip"}, std::nullopt, {{"Various files (2)", {0, 1}, false}}},
      {{"a.zip"}, std::nullopt, {{"a.zip", {0}, false}}},
      {{"x.part1.rar", "x.part2.rar", "a.zip"},
       std::nullopt,
       {{"x", {0, 1}, true}, {"Various files (1)", {2}, false}}},
      {{"a.zip", "b.zip"}, "   ", {{"Various files (2)", {0, 1}, false}}},
      {{"a.zip", "b.zip", "c.part1.rar"}, "  My pack\xC2\xA0", {{"My pack", {0, 1, 2}, true}}},
      {{"solo.zip"}, "", {{"solo.zip", {0}, false}}},
      {{"one.txt", "\xC3\x89T\xC3\x89.r00", "\xC3\xA9t\xC3\xA9.r01", "two.txt", "ONE.zip"},
       std::nullopt,
       {{"one", {0, 4}, true},
        {"\xC3\x89T\xC3\x89", {1, 2}, true},
        {"Various files (1)", {3}, false}}},
      {{}, std::nullopt, {}},
      {{}, "Named", {{"Named", {}, true}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plans_of(group_into_packages(c.names, c.package)), c.plans)
        << (c.names.empty() ? "(none)" : c.names[0]);
  }
}
