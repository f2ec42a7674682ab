// URL parsing and serialising after the WHATWG URL standard: the special schemes (http, https,
// ws, wss, ftp, file) with their authority, host and path rules, and every other "scheme:" with
// an opaque host or an opaque path. Host names go through UTS-46 (ICU); IPv4 and IPv6 hosts are
// parsed and written in their canonical form. Also the application/x-www-form-urlencoded parser
// and serialiser.
//
// Pure functions over values: safe from any thread, never touch the network, never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik {

// A parsed URL. Every text is in its serialised (percent-encoded, ASCII for special hosts) form.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: domain, dotted IPv4, "[v6]", or opaque text
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  // Path segments; with `opaque_path` set, path[0] is the whole opaque path (e.g. "mailto:x").
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The whole URL as text; with `exclude_fragment`, without "#" and what follows.
  std::string href(bool exclude_fragment = false) const;
  std::string pathname() const;
  // host and ":port" when a port is set; empty without a host.
  std::string host_and_port() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
};

// Parses `input` against an optional `base`. Returns nothing on failure. Input that is not
// valid UTF-8 is first decoded with U+FFFD replacements.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme, or -1 (file and the non-special schemes have none).
int default_port(std::string_view scheme);

// The host parser on its own (used by the URL parser): domain to ASCII, IPv4, "[IPv6]" or, with
// `opaque`, the opaque-host form. Returns nothing on failure.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

// Percent-decoding of bytes: "%XX" with two hexadecimal digits becomes that byte, all else stays.
std::string percent_decode(std::string_view s);

// Whether a serialised host is one of the names kept for examples and tests, which never reach a
// real server: the top-level names "example", "invalid" and "test", and example.com, example.net
// and example.org, each with its subdomains. A built-in service address on such a host is a
// placeholder: the build has no such service.
bool is_reserved_example_host(std::string_view host);

// Whether a link with this serialised host can be fetched at all: a host of full stops alone
// (".", "..", also written "%2e%2e") names no server, and taken as a folder name it would climb
// out of the folder it is put in. Every intake of a link refuses such a host.
bool is_usable_host(std::string_view host);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: split on "&", empty pieces skipped, name and value
// split at the first "=", "+" as a space, percent-decoded, UTF-8 decoded with U+FFFD.
FormPairs parse_form_urlencoded(std::string_view query);

// application/x-www-form-urlencoded serialising: "name=value" joined by "&"; ASCII letters,
// digits and "*-._" as they are, a space as "+", every other byte as "%XX" (upper case).
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace ovik
