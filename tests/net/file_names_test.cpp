#include "net/file_names.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

TEST(SanitizeFileName, Table) {
  const std::string a250(246, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"report?.pdf", "report_.pdf"},
      {"a\tb.txt", "a_b.txt"},
      {"<>:\"/\\|?*", "_________"},
      {"x\x7f\xc2\x85y", "x__y"},  // DEL and the C1 control U+0085
      {"  résumé 日本.doc  ", "résumé 日本.doc"},
      {"\u3000name\u00a0", "name"},
      {"con", "_con"},
      {"Con.tar.gz", "_Con.tar.gz"},
      {"LPT1", "_LPT1"},
      {"nul.", "_nul"},
      {"COM5.txt", "COM5.txt"},
      {"LPT4", "LPT4"},
      {"console", "console"},
      {" . . ", ""},
      {"name .", "name"},
      {"", ""},
      {a250 + ".txt", std::string(180, 'a') + ".txt"},
      {a250 + ".abcdefghijk", std::string(180, 'a')},  // 11-byte extension is dropped
      {std::string(200, 'b'), std::string(200, 'b')},  // at the cap: unchanged
      {std::string(201, 'b'), std::string(180, 'b')},
      {std::string(150, 'x') + std::string(60, 'e') + ".é",
       [] {  // counted in characters
         std::string s(150, 'x');
         s += std::string(30, 'e');
         return s + ".é";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  const std::string two_hundred_chars = std::string(195, 'z') + "ééééé";  // 205 bytes
  EXPECT_EQ(sanitize_file_name(two_hundred_chars), two_hundred_chars);
}

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Linux allows 255 bytes per name, and " (99)" and ".part" may still be added to the result.
// A name that reorders or hides part of itself would be shown, and filed by an extension, other
// than it is: the controls and invisible characters go before the other steps run.
TEST(SanitizeFileName, DropsBidirectionalControlsAndInvisibleCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"invoice\u202efdp.exe", "invoicefdp.exe"},  // shown as "invoiceexe.pdf" with the override
      {"a\u202ab\u202bc\u202cd\u202de.txt", "abcde.txt"},
      {"\u2066x\u2067y\u2068z\u2069.pdf", "xyz.pdf"},
      {"\u200eleft\u200fright\u061c.doc", "leftright.doc"},
      {"zero\u200bwidth\u200c\u200d\u2060\ufeff.zip", "zerowidth.zip"},
      {"soft\u00adhyphen\u3164\u115f.txt", "softhyphen.txt"},
      {"tag\U000E0041\U000E007F.iso", "tag.iso"},
      {"report.pdf\u200b", "report.pdf"},  // nothing invisible after the extension
      {"con\u200b", "_con"},               // what is left is checked as before
      {"..\u200b", ""},                    // and trimmed as before
      {"\u202e\u200b", ""},
      {"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.txt",  // the Persian ZWNJ too
       "\u0645\u06cc\u062e\u0648\u0627\u0647\u0645.txt"},
      {"\u05e9\u05dc\u05d5\u05dd.txt", "\u05e9\u05dc\u05d5\u05dd.txt"},  // letters stay
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;

  // A server's name and a link's name get the same treatment.
  HttpHeaders h;
  h.add("Content-Disposition", "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe");
  EXPECT_EQ(file_name_from_response(h, "https://h.example/x", {}), "invoicefdp.exe");
  EXPECT_EQ(file_name_from_url("https://h.example/invoice%E2%80%AEfdp.exe"), "invoicefdp.exe");
}

TEST(SanitizeFileName, LongNamesAreCutInBytesAtACharacterBoundary) {
  const struct {
    std::string in, out;
  } cases[] = {
      {times("日", 90) + ".bin", times("日", 80) + ".bin"},  // 274 bytes -> 244
      {times("😀", 60) + ".mp4", times("😀", 60) + ".mp4"},    // 244 bytes: fits
      {times("😀", 62), times("😀", 61)},                      // 248 bytes -> 244
      {"a" + times("é", 130) + ".txt", "a" + times("é", 120) + ".txt"},
      {times("日", 90) + ".abcdefghijk", times("日", 81)},    // the long extension goes
      {times("日", 250) + ".pdf", times("日", 80) + ".pdf"},  // both caps: bytes win
      {"a" + times("é", 122), "a" + times("é", 122)},         // 245 bytes: fits
      {"aa" + times("é", 122), "aa" + times("é", 121)},       // 246 bytes -> 244
  };
  for (const auto& c : cases) {
    const std::string got = sanitize_file_name(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size() + std::string_view(" (99).part").size(), 255u) << c.in;
  }
}

TEST(FileNameFromUrl, Table) {
  const struct {
    const char* link;
    const char* name;
  } cases[] = {
      {"https://h.example/dir/", "download"},
      {"https://h.example", "download"},
      {"https://h.example/a/file%20name.zip?x=1#frag", "file name.zip"},
      {"https://h.example/caf%C3%A9.txt", "café.txt"},
      {"https://h.example/bad%FF.bin", "bad\uFFFD.bin"},
      {"https://h.example/%2E%2E", "download"},
      {"https://h.example/a%2Fb", "a_b"},
      {"mailto:someone@h.example", "download"},
      {"not a link", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.link), c.name) << c.link;
}

TEST(FileNameFromResponse, Table) {
  const struct {
    const char* disposition;  // nullptr: no header
    const char* url;
    std::optional<std::string> type;
    const char* name;
  } cases[] = {
      {nullptr, "https://h.example/dir/", "application/pdf", "download.pdf"},
      {nullptr, "https://h.example/doc", "application/pdf", "doc.pdf"},
      {nullptr, "https://h.example/doc", "application/PDF", "doc"},
      {nullptr, "https://h.example/.profile", "text/plain", ".profile.txt"},
      {nullptr, "https://h.example/a.tar", "application/gzip", "a.tar"},
      {"attachment; filename=a.pdf; filename*=UTF-8''b%C3%A9.pdf",
       "https://h.example/x",
       {},
       "bé.pdf"},
      {"attachment; filename*=UTF-8''b%C3%A9.pdf; filename=a.pdf",
       "https://h.example/x",
       {},
       "bé.pdf"},
      {"attachment; filename=\"first.bin\"; filename=\"second.bin\"",
       "https://h.example/x",
       {},
       "second.bin"},
      {"attachment; filename=\"...\"", "https://h.example/from-link.iso", {}, "from-link.iso"},
      {"attachment; filename=README", "https://h.example/x", "text/plain", "README"},
      {"attachment; FILENAME=\"up.txt\"", "https://h.example/x", {}, "up.txt"},
      {"attachment; filename*=\"latin1'en'it's%20here.txt\"",
       "https://h.example/x",
       {},
       "it's here.txt"},
      {"attachment; filename*=plain.txt", "https://h.example/x", {}, "plain.txt"},
      {"attachment; filename = spaced.txt", "https://h.example/link.bin", {}, "link.bin"},
      {"attachment; filename=\"a;b.txt\"", "https://h.example/x", {}, "a"},
      {"attachment; filename=\"../../etc/passwd\"", "https://h.example/x", {}, ".._.._etc_passwd"},
      {"attachment; filename=\"caf\xc3\xa9.txt\"", "https://h.example/raw.bin", {}, "raw.bin"},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    if (c.disposition) h.add("Content-Disposition", c.disposition);
    EXPECT_EQ(file_name_from_response(h, c.url, c.type), c.name)
        << (c.disposition ? c.disposition : "(none)") << " " << c.url;
  }
}

}  // namespace
}  // namespace ovik
