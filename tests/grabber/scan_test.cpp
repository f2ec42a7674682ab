/*
 * Feeds HTML to scan_page and checks the file links, the count of skipped pages and the title that
 * come out, then tests on its own the judgement of whether an address looks like a page. Links
 * named by anchors come first, then those of media elements, then those found just in the text,
 * and a link met in several of these places is listed once. Relative addresses are resolved
 * against the page's address or its base element before they are compared. The later tests bound
 * the work: deep nesting, a stop request, the link limit and over-long addresses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.hpp"
#include "grabber/links.hpp"
#include "grabber/scan.hpp"

using ovik::looks_like_page;
using ovik::parse_url;
using ovik::scan_page;
using Links = std::vector<std::string>;

namespace {

const char kPage[] = "https://site.test/dir/index.html";

// The address is dereferenced unchecked and so has to parse. The stop token and the link limit
// stay at their defaults; tests about those call scan_page directly.
ovik::PageScanResult scan(const std::string& html, const char* page = kPage) {
  return scan_page(html, *parse_url(page));
}

}  // namespace

TEST(ScanPage, FindsFileLinksCountsPagesAndKeepsPageOrder) {
  struct Case {
    const char* what;
    std::string html;
    Links links;
    // Distinct page addresses, not anchors. In the case with five anchors, /about#team loses its
    // fragment and repeats /about, which leaves 4.
    uint64_t pages;
  };
  // The mailto case uses the raw string delimiter x because go()" holds the two characters that
  // would end a plain raw string. In the script case, <!-- followed by <script> makes the first
  // </script> close the inner script alone, so n.zip is still script text and y.zip is the first
  // real anchor. Outside SVG a CDATA section is read as a comment up to the next >, so out.zip
  // vanishes with it. The comment <!--> is complete as it stands, hence r.zip counts.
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
      {"tags inside comments, quoted attribute values, titles and textareas are no tags",
       R"(<!-- <a href="c.zip"> --><a title="x>y" href=q.zip>q</a><title><a href=t.zip></title>)"
       R"(<textarea><a href=x.zip></textarea><!--><a href=r.zip>)",
       {"https://site.test/dir/q.zip", "https://site.test/dir/r.zip"},
       0},
      {"a script ends at its end tag, except where an escaped part opens another script",
       R"(<script>s="<a href=s.zip>"; <!--<script></script><a href=n.zip></script>)"
       R"(<a href=y.zip>)",
       {"https://site.test/dir/y.zip"},
       0},
      {"attribute values are decoded as written, whatever their quotes",
       R"(<a href="a.zip?x=1&amp;y=2">1</a><a href='q"b.zip'>2</a><a href=c.zip?k=&lt;>3</a>)",
       {"https://site.test/dir/a.zip?x=1&y=2", "https://site.test/dir/q%22b.zip",
        "https://site.test/dir/c.zip?k=%3C"},
       0},
      {"CDATA is text in SVG only; a tag cut off by the page's end is dropped",
       "<svg><![CDATA[ http://c.test/in.zip ]]></svg><![CDATA[ http://c.test/out.zip ]]>"
       "<a href=cut.zip",
       {"http://c.test/in.zip"},
       0},
      {"text in scripts and styles is text of the page, as written",
       "<style>p{background:url(http://s.test/bg.png)}</style><script>u='http://s.test/&copy;.zip'"
       "</script>",
       {"http://s.test/bg.png", "http://s.test/&copy;.zip"},
       0},
      {"broken markup still parses",
       "<a href=x.7z><p><a href='y.rar'</a><table><a href=z.iso>",
       {"https://site.test/dir/x.7z", "https://site.test/dir/y.rar", "https://site.test/dir/z.iso"},
       0},
  };
  // The checks below do not end the loop, so one run reports all failing cases, told apart by
  // their description.
  for (const Case& c : cases) {
    auto got = scan(c.html);
    EXPECT_EQ(got.links, c.links) << c.what;
    EXPECT_EQ(got.pages_skipped, c.pages) << c.what;
  }
}

// The page is read a piece at a time, yet what stands far apart comes out as from one reading of
// the whole: a base element after the anchors applies to them, a late title is the title, a
// link met in the text or a media element before the anchor naming it is listed where the
// anchor stands, and a repeat in a later piece counts once.
TEST(ScanPage, APageOfManyPiecesReadsAsOneDocument) {
  auto pages = [](int from, int to) {
    std::string html;
    for (int i = from; i < to; ++i) html += "<a href=/p" + std::to_string(i) + ">page</a>\n";
    return html;
  };
  // The base element comes last and still turns one.zip into files/one.zip, and the second anchor
  // to it, with a fragment, adds nothing. both.zip and both.webm move to their anchors' places,
  // while text.zip, never named by an anchor, ends up behind them. The /p addresses start at the
  // host, so the base leaves them alone.
  const std::string html =
      "<p>http://t.test/both.zip and http://t.test/text.zip</p>"
      "<video src=http://m.test/both.webm></video>" +
      pages(0, 12000) + "<a href=one.zip>1</a><p>http://t.test/text.zip again</p>" +
      pages(6000, 18000) +
      "<title>Late</title><a href=http://t.test/both.zip>b</a><a href=http://m.test/both.webm>m</a>"
      "<a href=one.zip#again>1</a><base href=\"files/\">";
  // Guards the test itself: the 24000 anchors make about 585 KB against the 524288 bytes asked
  // for. A shorter page might no longer be read in many pieces.
  ASSERT_GT(html.size(), 512u * 1024);  // many pieces
  const auto got = scan(html);
  EXPECT_EQ(got.links, (Links{"https://site.test/dir/files/one.zip", "http://t.test/both.zip",
                              "http://m.test/both.webm", "http://t.test/text.zip"}));
  // The ranges 0 to 12000 and 6000 to 18000 overlap in 6000 pages, so 24000 anchors name 18000
  // distinct ones.
  EXPECT_EQ(got.pages_skipped, 18000u);
  EXPECT_EQ(got.title, "Late");
}

TEST(ScanPage, TitleIsTheFirstTitleTrimmedAndBlankIsNone) {
  // Blanks go at both ends alone; the three inside the title stay as written.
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
  // The last dot of the last path segment decides, in any letter case: tar.gz is judged as gz. The
  // query is not looked at, %2E is no dot, a leading dot starts no extension, and a closing slash
  // leaves an empty last segment, so all of these are pages.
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

// Each shape nests far deeper than an 8 MiB stack allows and, parsed as it stands, would take
// minutes; the scan goes through each of them at once.
TEST(ScanPage, DeepNestingNeitherExhaustsTheStackNorTakesQuadraticTime) {
  for (const char* unit :
       {"<span>", "<div>", "<b>", "<a>", "<table><tr><td>", "<svg><g>", "<video src=v.webm>"}) {
    // Filled up to 2 MiB, the unit <b> alone opens about 700,000 elements and <span> about
    // 350,000, none of them closed. The title stands before the nest and the links at its bottom,
    // so both ends of the page must be reached.
    std::string html = "<title>deep</title>";
    while (html.size() < 2 * 1024 * 1024) html += unit;
    html += "<a href=bottom.zip>http://deep.test/a.zip</a>";
    auto got = scan(html);
    EXPECT_EQ(got.title, "deep") << unit;
    // At least two, since the video unit adds v.webm as a third link. That one lands in the
    // middle: the anchor is listed first although the videos stand before it, and the text link
    // comes last.
    ASSERT_GE(got.links.size(), 2u) << unit;
    EXPECT_EQ(got.links.front(), "https://site.test/dir/bottom.zip") << unit;
    EXPECT_EQ(got.links.back(), "http://deep.test/a.zip") << unit;
  }
}

TEST(ScanPage, AStoppedScanEndsWithNothing) {
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, so the outcome does not hang on timing. This page would
  // otherwise give a title and a link, and neither may come out.
  auto got =
      scan_page(R"(<title>t</title><a href="a.zip">a</a>)", *parse_url(kPage), stop.get_token());
  EXPECT_TRUE(got.links.empty());
  EXPECT_EQ(got.title, std::nullopt);
}

// The scan keeps the limit and one more, then stops: whether the links are anchors, media or
// written in the text, and however many more the page holds.
TEST(ScanPage, StopsAtTheFirstFileLinkPastItsLimit) {
  // Names start at f0 on each call, so two calls with the same extension give the same addresses;
  // the case on duplicates relies on that.
  auto anchors = [](size_t n, const char* ext) {
    std::string html;
    for (size_t i = 0; i < n; ++i) html += "<a href=f" + std::to_string(i) + "." + ext + ">x</a>";
    return html;
  };
  auto text = [](size_t n) {
    std::string html = "<p>";
    for (size_t i = 0; i < n; ++i) html += "https://h.test/t" + std::to_string(i) + ".zip ";
    return html;
  };
  const struct {
    const char* what;
    std::string html;
    // With a limit of 5 a full page gives 6: the extra link is the sign that there was more, which
    // over_limit reports. In the mixed case one video and ten text links offer 11, and the scan
    // still ends with 6.
    size_t links;
    bool over;
  } cases[] = {
      {"at the limit", anchors(5, "zip"), 5, false},
      {"one past", anchors(6, "zip"), 6, true},
      {"far past", anchors(100000, "zip"), 6, true},
      {"media and text count alike", "<video src=v.mp4></video>" + text(10), 6, true},
      {"pages do not count", anchors(50, "html") + anchors(5, "zip"), 5, false},
      {"duplicates count once", anchors(5, "zip") + anchors(5, "zip"), 5, false},
  };
  for (const auto& c : cases) {
    // The empty braces are a stop token without a source, which never asks to stop.
    auto got = scan_page(c.html, *parse_url(kPage), {}, 5);
    EXPECT_EQ(got.links.size(), c.links) << c.what;
    EXPECT_EQ(got.over_limit, c.over) << c.what;
  }
}

// A link longer than any server takes is no link, also one that a long base makes long, and a
// host of full stops alone is none either.
TEST(ScanPage, RefusesOverLongLinksAndHostsOfFullStops) {
  // The name alone has as many bytes as a link may have, so scheme, host and extension push the
  // whole address over the limit.
  const std::string long_name(ovik::kMaxLinkBytes, 'a');
  const std::string long_base = "https://site.test/" + std::string(ovik::kMaxLinkBytes, 'b') + "/";
  const struct {
    const char* what;
    std::string html;
    Links links;
  } cases[] = {
      {"long href",
       "<a href=/" + long_name + ".zip>x</a><a href=/ok.zip>y</a>",
       {"https://site.test/ok.zip"}},
      {"long text link",
       "<p>https://h.test/" + long_name + ".zip https://h.test/ok.zip</p>",
       {"https://h.test/ok.zip"}},
      {"long base", "<base href=\"" + long_base + "\"><a href=a.zip>x</a>", {}},
      {"dot hosts",
       "<a href=http://../a.zip>1</a><a href=http://%2e%2e/b.zip>2</a><a href=//./c.zip>3</a>"
       "<p>http://../d.zip http://ok.test/e.zip</p>",
       {"http://ok.test/e.zip"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.html).links, c.links) << c.what;
}
