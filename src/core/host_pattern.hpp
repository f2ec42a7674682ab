// Host patterns: the one reading of the site patterns that people type into server limits and
// rule conditions ("example.com", "*.example.com", "https://example.com/path").
// Pure text work: never touches the network, never fails.
#pragma once

#include <string>
#include <string_view>

namespace ovik {

// True when `host` (as the URL parser gives it: no scheme, port or path) falls under `pattern`.
// A pattern is trimmed and lower-cased, loses leading "https://" and "http://" and everything from
// the first "/"; "*.D" covers D and every subdomain of D; anything else must equal the host.
// ASCII letters are folded on both sides; nothing else is normalised (trailing dots count).
bool host_matches(std::string_view host, std::string_view pattern);

}  // namespace ovik
