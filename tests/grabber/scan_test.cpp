#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.hpp"
#include "grabber/scan.hpp"

using ovik::looks_like_page;
using ovik::parse_url;
using ovik::scan_page;
using Links = std::vector<std::string>;

namespace {

const char kPage[] = "https://site.test/dir/index.html";

ovik::PageScanResult scan(const std::string& html, const char* page = kPage) {
  return scan_page(html, *parse_url(page));
}

}  // namespace

TEST(ScanPage, FindsFileLinksCountsPagesAndKeepsPageOrder) {
  struct Case {
    const char* what;
    std::string html;
    Links links;
    uint64_t pages;
  };
  const Case cases[] = {
      {"relative to a base element",
       R"(<base href="files/"><a href="a.zip">x</a>)",
       {"https://site.test/dir/files/a.zip"},
       0},
      {"a base that does not resolve is ignored",
       R"(<base href="http://[bad"><a href="a.zip">)",
       {"https://site.test/dir/a.zip"},
       0},
      {"fragments go and a shared key counts once",
       R"(<a href="report.pdf">1</a><a href="report.pdf#page=2">2</a><a href="report.pdf?x=1">3</a>)",
       {"https://site.test/dir/report.pdf", "https://site.test/dir/report.pdf?x=1"},
       0},
      {"four distinct pages, one repeated",
       R"(<a href="/about"></a><a href="/contact.html"></a><a href="/index.php?id=3"></a>)"
       R"(<a href="/"></a><a href="/about#team"></a>)",
       {},
       4},
      {"media sources are files whatever their extension; anchors to them are pages",
       R"(<a href="/watch">w</a><video src="/watch"></video><audio src=" clip.ogg "></audio>)"
       R"(<embed src="x.swf"><video><source src="movie.webm"></video>)",
       {"https://site.test/watch", "https://site.test/dir/clip.ogg", "https://site.test/dir/x.swf",
        "https://site.test/dir/movie.webm"},
       1},
      {"other schemes are neither added nor counted",
       R"x(<a href="mailto:me@site.test">m</a><a href="javascript:go()">j</a><a href="data:,x.zip">)x"
       R"(<a href="ftp://files.test/pub/tool.tar.gz">f</a>)",
       {"ftp://files.test/pub/tool.tar.gz"},
       0},
      {"links written in the text: files as written, pages not even counted",
       "<p>Get http://mirror.test/setup.exe or see http://mirror.test/index.html</p>",
       {"http://mirror.test/setup.exe"},
       0},
      {"a file in an anchor and in the text is listed once, where the anchor stands",
       R"(<p>http://b.test/two.zip</p><a href="http://b.test/one.zip">1</a>)"
       R"(<a href="http://b.test/two.zip">2</a>)",
       {"http://b.test/one.zip", "http://b.test/two.zip"},
       0},
      {"text nodes are joined with a blank, so links do not run together",
       "<div>http://t.test/a.zip</div><div>http://t.test/b.zip</div>",
       {"http://t.test/a.zip", "http://t.test/b.zip"},
       0},
      {"broken markup still parses",
       "<a href=x.7z><p><a href='y.rar'</a><table><a href=z.iso>",
       {"https://site.test/dir/x.7z", "https://site.test/dir/y.rar", "https://site.test/dir/z.iso"},
       0},
  };
  for (const Case& c : cases) {
    auto got = scan(c.html);
    EXPECT_EQ(got.links, c.links) << c.what;
    EXPECT_EQ(got.pages_skipped, c.pages) << c.what;
  }
}

TEST(ScanPage, TitleIsTheFirstTitleTrimmedAndBlankIsNone) {
  EXPECT_EQ(scan("<title>  Course   notes \n</title><title>second</title>").title,
            "Course   notes");
  EXPECT_EQ(scan("<title> \t </title>").title, std::nullopt);
  EXPECT_EQ(scan("<p>no title</p>").title, std::nullopt);
}

TEST(LooksLikePage, JudgesTheLastSegmentsExtension) {
  struct Case {
    const char* url;
    bool page;
  };
  const Case cases[] = {
      {"http://h.test/archive.tar.gz", false},
      {"http://h.test/notes.markdown", true},
      {"http://h.test/file.a-b", true},
      {"http://h.test/.hidden", true},
      {"http://h.test/A.ZIP", false},
      {"http://h.test/x.HTML", true},
      {"http://h.test/", true},
      {"http://h.test/dl.php?file=a.zip", true},
      {"http://h.test/a%2Ezip", true},
      {"http://h.test/movie.mp4/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_page(*parse_url(c.url)), c.page) << c.url;
}

TEST(ScanPage, DeepNestingNeitherExhaustsTheStackNorTakesQuadraticTime) {
  std::string html;
  while (html.size() < 3 * 1024 * 1024) html += "<span>";  // deeper than an 8 MiB stack allows
  html += "http://deep.test/a.zip";
  EXPECT_EQ(scan(html).links, (Links{"http://deep.test/a.zip"}));
}
