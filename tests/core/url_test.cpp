/*
 * Tests the URL parser and its form and host helpers. The conformance test loads a shared JSON
 * fixture, repairs its lone surrogates, parses each chosen input against its base and compares the
 * parts with the expected ones; the helpers at the top find the file, choose the cases and turn a
 * `Url` into the strings the fixture uses. Short tables then cover hosts, invalid UTF-8, form
 * encoding and reserved example names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "core/url.hpp"

using ovik::parse_url;
using ovik::Url;

namespace {

// The scheme a text starts with, lower case, or empty (the parser's own scheme syntax).
std::string leading_scheme(std::string s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  std::string out;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return out;
    // URL parsers drop tabs and line breaks wherever they stand, so `ht\ntp:` still has the scheme
    // `http`.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Any other character before the first colon means there is no scheme, as in `/a:b`.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return {};
}

bool special(const std::string& scheme) {
  static const std::set<std::string> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};
  return kSpecial.contains(scheme);
}

// Gives an empty string both for no query and for a lone `?`, as the fixture's `search` does; only
// `href` tells the two apart.
std::string search_of(const Url& u) {
  return u.query && !u.query->empty() ? "?" + *u.query : "";
}
std::string hash_of(const Url& u) {
  return u.fragment && !u.fragment->empty() ? "#" + *u.fragment : "";
}

// The cases hold lone surrogates ("\uD800"), which a JSON reader refuses; a browser turns them
// into U+FFFD before its parser sees them, so the text is changed the same way.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit = [&](size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    long u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate is kept only with a low one right behind it. The pair is 12 characters:
      // 11 are skipped here and one by the loop. Otherwise only the first escape is replaced, and
      // the next one is judged on its own.
      long next = unit(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

// The shared fixtures sit beside the main checkout; a worktree deeper down finds them by walking
// up from the sources. OVIK_FIXTURES in the environment overrides both.
std::string fixture_path(const std::string& name) {
  // Returned without checking that the file exists, so a wrong directory shows up as the test's
  // "missing url fixtures" failure.
  if (const char* dir = std::getenv("OVIK_FIXTURES")) return std::string(dir) + "/" + name;
  std::filesystem::path own = std::filesystem::path(OVIK_FIXTURES) / name;
  if (std::filesystem::exists(own)) return own.string();
  // The loop has to end at the root, which has no relative path: its parent is the root itself, so
  // it would never become empty.
  for (auto dir = std::filesystem::path(OVIK_SOURCE_DIR); dir.has_relative_path();
       dir = dir.parent_path()) {
    auto candidate = dir / "shared" / "fixtures" / name;
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return own.string();
}

// Inputs whose expected result we knowingly do not reproduce (see the module's header).
const std::set<std::string> kKnownGaps = {};

}  // namespace

TEST(Url, ConformanceCasesWithSpecialSchemes) {
  std::ifstream in(fixture_path("url/urltestdata.json"));
  ASSERT_TRUE(in) << "missing url fixtures";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto cases = nlohmann::json::parse(replace_lone_surrogates(text));
  int run = 0, passed = 0;
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    std::string input = c["input"];
    std::optional<Url> base;
    if (!c["base"].is_null()) {
      base = parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(base) << c["base"];
    }
    // A case runs when its input or its base has a special scheme. A relative input such as `/x`
    // has no scheme of its own, so there the base decides.
    if (!special(leading_scheme(input)) && !(base && special(base->scheme))) continue;
    if (kKnownGaps.contains(input)) continue;
    ++run;
    auto got = parse_url(input, base ? &*base : nullptr);
    std::string why;
    if (c.value("failure", false)) {
      if (got) why = "parsed as " + got->href() + ", expected failure";
    } else if (!got) {
      why = "failed, expected " + c["href"].get<std::string>();
    } else {
      auto check = [&](const char* key, const std::string& value) {
        // `operator[]` on a const JSON object needs the key to exist, so `contains` must come
        // first. A part the case does not list is not compared.
        if (c.contains(key) && c[key] != value)
          why += std::string(" ") + key + "=" + value + " (want " + c[key].get<std::string>() + ")";
      };
      check("href", got->href());
      check("protocol", got->scheme + ":");
      check("username", got->username);
      check("password", got->password);
      check("host", got->host_and_port());
      check("hostname", got->host.value_or(""));
      check("port", got->port ? std::to_string(*got->port) : "");
      check("pathname", got->pathname());
      check("search", search_of(*got));
      check("hash", hash_of(*got));
      check("origin", got->origin());
    }
    if (why.empty()) {
      ++passed;
    } else {
      failures.push_back(nlohmann::json(input).dump() + " base " + c["base"].dump() + ": " + why);
    }
  }
  std::cout << "url conformance: " << passed << " of " << run << " cases passed\n";
  // Reported only after the loop, so one bad case does not hide the others and the count is
  // printed first.
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(Url, HostsAndSerialisation) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: the parse fails
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/a/../b/./c?q#f", "http://example.com/b/c?q#f"},
      {"https://münchen.example/", "https://xn--mnchen-3ya.example/"},
      {"https://xn--mnchen-3ya.EXAMPLE/", "https://xn--mnchen-3ya.example/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]:8080/", "http://[::ffff:102:304]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"ws://h:443/", "ws://h:443/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://u:p@h:21/x y", "ftp://u:p@h/x%20y"},
      {"http://h/é?é#é", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/?'", "http://h/?%27"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"http://h:65536/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://exa mple/", nullptr},
      {"http://:80/x", nullptr},
      {"http://", nullptr},
      {"no scheme", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    if (!c.href) {
      // The message is evaluated only when the check fails, that is when `u` holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(u) << c.input << " -> " << u->href();
    } else {
      ASSERT_TRUE(u) << c.input;
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(Url, InvalidUtf8IsReplacedNotRejected) {
  auto u = parse_url(
      "http://h/a\xff"
      "b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://h/a%EF%BF%BDb");
}

TEST(Url, FormUrlencodedRoundTrip) {
  // Empty pieces between `&` are skipped, but an empty name is kept. Only the first `=` splits, so
  // `a=b=c` has the value `b=c`. The malformed `%zz` stays as text, which is why it is written
  // back as `%25zz`.
  auto pairs = ovik::parse_form_urlencoded("a=1&&b&c=x+y%20z&=v&d=%zz&e=%C3%A9&f=%FF&a=b=c");
  ovik::FormPairs want = {{"a", "1"},   {"b", ""},         {"c", "x y z"},        {"", "v"},
                          {"d", "%zz"}, {"e", "\xC3\xA9"}, {"f", "\xEF\xBF\xBD"}, {"a", "b=c"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(ovik::serialize_form_urlencoded(want),
            "a=1&b=&c=x+y+z&=v&d=%25zz&e=%C3%A9&f=%EF%BF%BD&a=b%3Dc");
  EXPECT_EQ(ovik::serialize_form_urlencoded({{"*-._~!'()", "/?#&+"}}),
            "*-._%7E%21%27%28%29=%2F%3F%23%26%2B");
  EXPECT_TRUE(ovik::parse_form_urlencoded("").empty());
}

TEST(Url, ReservedExampleHostsAreTheNamesKeptForExamples) {
  for (const char* host : {"example", "relay.ovik.example", "updates.ovik.invalid", "a.test",
                           "example.com", "www.example.org", "example.net.", "invalid"})
    EXPECT_TRUE(ovik::is_reserved_example_host(host)) << host;
  // A reserved name must match whole labels at the end of the host: `notexample.com` lacks the dot
  // before `example.com`, and `example.com.au` ends in something else.
  for (const char* host : {"relay.ovik.app", "notexample.com", "example.co", "testing.org",
                           "example.com.au", "localhost", "127.0.0.1", "[::1]", ""})
    EXPECT_FALSE(ovik::is_reserved_example_host(host)) << host;
}
