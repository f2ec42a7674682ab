/*
 * Checks `host_matches` against a table of hosts and patterns. A `*.` pattern takes in the domain
 * itself and subdomains at any depth, a plain one only the same host; ASCII case, outer white
 * space and a URL's scheme and path make no difference.
 */
#include "core/host_pattern.hpp"

#include <gtest/gtest.h>

namespace ovik {
namespace {

struct HostCase {
  const char* host;
  const char* pattern;
  bool matches;
};

TEST(HostMatches, Table) {
  // An empty host or pattern matches nothing, and a port or trailing dot in a pattern is not
  // dropped. The `*.` form needs a label boundary: `badexample.com` fails, while `example.com.`
  // passes against `*.` because nothing follows its last dot.
  const HostCase cases[] = {
      {"example.com", "*.example.com", true},
      {"cdn.example.com", "*.example.com", true},
      {"a.b.cdn.example.com", "*.example.com", true},
      {"badexample.com", "*.example.com", false},
      {"example.com", "EXAMPLE.Com", true},
      {"EXAMPLE.com", "example.com", true},
      {"example.com", "https://example.com/files/x", true},
      {"example.com", "http://example.com", true},
      {"example.com", "https://https://http://example.com", true},
      {"example.com", " \t\u00a0example.com\u3000 ", true},
      {"cdn.example.com", "example.com", false},
      {"example.com", "example.com:8080", false},
      {"example.com", "example.com.", false},
      {"example.com.", "example.com", false},
      {"example.com", "", false},
      {"example.com", "https://", false},
      {"example.com", "   ", false},
      {"", "*.example.com", false},
      {"", "", false},
      {"example.com.", "*.", true},
      {"example.com", "*.", false},
      {"*", "*", true},
      {"example.com", "*", false},
      {"example.com", "*example.com", false},
      {"xn--bcher-kva.example", "*.XN--BCHER-KVA.example", true},
      {"bücher.example", "BÜCHER.example", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_matches(c.host, c.pattern), c.matches) << c.host << " vs " << c.pattern;
  }
}

}  // namespace
}  // namespace ovik
