// Standard Base64 (RFC 4648 section 4, "=" padding) for the secrets kept as text and for Basic
// credentials. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovik {

std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding required and canonical (unused bits zero), no blanks.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovik
