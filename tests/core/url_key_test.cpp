/*
 * Checks the functions that reduce a link to a comparison key and to its host. The key drops the
 * fragment and default port, resolves the path and sorts the query; text that does not parse as a
 * URL is only trimmed and has no host. The last test holds the combined function to the results of
 * the two single ones.
 */
#include <gtest/gtest.h>

#include "core/url_key.hpp"

TEST(UrlKey, NormalisesQueryFragmentAndFormOfTheUrl) {
  struct Case {
    const char* link;
    const char* key;
  };
  // Query pairs are decoded, sorted by name and then value, and encoded again, with repeats kept.
  // So `b=1&a=2&a=1` becomes `a=1&a=2&b=1`, `%20` becomes `+`, and the invalid byte `%e9` comes
  // back as U+FFFD.
  const Case cases[] = {
      {"  https://HOST:443/Dir/./a.zip?b=2&a=1#part  ", "https://host/Dir/a.zip?a=1&b=2"},
      {"https://host/get?name=A%20B+C&id=7", "https://host/get?id=7&name=A+B+C"},
      {"https://host/file?", "https://host/file"},
      {"https://host", "https://host/"},
      {"https://host/x?flag", "https://host/x?flag="},
      {"https://host/x?b=1&a=2&a=1", "https://host/x?a=1&a=2&b=1"},
      {"https://host/x?&&", "https://host/x"},
      {"text that is no URL ", "text that is no URL"},
      {"\xE3\x80\x80https://host/a#\xC2\xA0", "https://host/a"},
      {"https://host/x?a=%C3%A9&A=%e9", "https://host/x?A=%EF%BF%BD&a=%C3%A9"},
      {"https://host/x?a=1&a=1", "https://host/x?a=1&a=1"},
      {"", ""},
      {"mailto:someone@host.example  #frag", "mailto:someone@host.example"},
      {"mailto:a ?b=1 #frag", "mailto:a ?b=1+"},
  };
  for (const auto& c : cases) EXPECT_EQ(ovik::url_key(c.link), c.key) << c.link;
}

TEST(UrlKey, HostIsLowerCaseWithoutPort) {
  struct Case {
    const char* link;
    const char* host;
  };
  const Case cases[] = {
      {"https://Files.HOST:8443/x", "files.host"},
      {"text that is no URL", ""},
      {"http://[::1]:8080/", "[::1]"},
      {"http://B\xC3\x9C"
       "CHER.example/",
       "xn--bcher-kva.example"},
      {"file:///etc/hosts", ""},
      {"foo://Opaque.Host/x", "opaque.host"},
      {"mailto:someone@example.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ovik::url_host(c.link), c.host) << c.link;
}

TEST(UrlKey, KeyAndHostFromOneParseMatchTheTwoFunctions) {
  const char* links[] = {
      "https://Files.HOST:8443/x?b=2&a=1#frag",
      "  https://h.example/padded  ",
      "\xE3\x80\x80https://h.example/ideographic-space",
      "text that is no URL",
      "http://[::1]:8080/",
      "foo://Opaque.Host/x y #f",
      "mailto:someone@example.com",
      "",
  };
  // Padded, unparsable and empty links are included, so both must also agree where trimming or a
  // failed parse decides.
  for (const char* link : links) {
    const auto both = ovik::url_key_and_host(link);
    EXPECT_EQ(both.key, ovik::url_key(link)) << link;
    EXPECT_EQ(both.host, ovik::url_host(link)) << link;
  }
}
