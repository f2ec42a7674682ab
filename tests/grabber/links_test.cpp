/*
 * Checks the text side of the grabber with plain strings, needing no store or engine. Links are
 * first pulled out of pasted text, a file name is then cut down to the base it shares with related
 * files, and names with the same base are planned as one package. Tables of cases hold the
 * expected results, and a failing row prints its input or description.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "grabber/links.hpp"

using ovik::base_name;
using ovik::extract_links;
using ovik::group_into_packages;
using ovik::PackagePlan;
using Links = std::vector<std::string>;
namespace fs = std::filesystem;

// The cases both link finders are held to: this one and the page's, which counts the links of a
// paste to choose between probing one link and sending the text to the link grabber.
TEST(ExtractLinks, FindsTheLinksOfTheSharedCases) {
  std::ifstream in(fs::path(OVIK_FIXTURES) / "links" / "link_cases.json");
  ASSERT_TRUE(in) << "missing link cases";
  const auto cases = nlohmann::json::parse(in).at("cases");
  // Without a minimum, an empty case list would skip the loop and pass.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    EXPECT_EQ(extract_links(c.at("text").get<std::string>()), c.at("links").get<Links>())
        << c.at("what").get<std::string>();
  }
}

// Text that is not UTF-8 throughout reaches only this finder (the page holds Unicode text).
TEST(ExtractLinks, StopsAtBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    Links links;
  };
  const Case cases[] = {
      {"http://h\xFFost/a http://ok/\xFF", {"http://h", "http://ok/"}},
      {"\xC3http://host/a \xE3\x80http://host/b", {"http://host/a", "http://host/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_links(c.text), c.links) << c.text;
}

TEST(ExtractLinks, ManyLinksKeepOrderOfFirstAppearance) {
  std::string text;
  Links want;
  for (int i = 0; i < 3000; ++i) {
    // Numbers repeat after 1000, so i = 1000 gives f0.bin again and only the first 1000 links are
    // expected. The comma after each link must not become part of it.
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
  // The comma, the closing bracket and the final full stop are dropped, and &amp; is decoded to &.
  const Links want = {"http://host/x.part1.rar", "ftp://host/y", "https://host/z?b&a"};
  std::vector<std::thread> threads;
  // Elements are int because vector<bool> packs its bits, and threads writing neighbouring flags
  // would then race.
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
  // Only the last suffix goes, so "a.rar.x" keeps ".rar", and a part number goes with .rar but
  // stays with .exe. Separators left at the end are trimmed, as in "track_01_". A name that would
  // become empty, such as ".zip", stays whole.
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
// Indices are positions in the input names; equality also compares their order.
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
  // Bases match regardless of case and the first spelling names the package, so "one.txt" and
  // "ONE.zip" form "one" with {0, 4}. Groups keep the order of first appearance; names without a
  // partner come last, counted in the title. A lone link keeps its full name. A given name is
  // trimmed and takes every link, even none, while a blank one counts as not given.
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
    // names[0] is undefined for an empty list, which two of the cases have.
    EXPECT_EQ(plans_of(group_into_packages(c.names, c.package)), c.plans)
        << (c.names.empty() ? "(none)" : c.names[0]);
  }
}
