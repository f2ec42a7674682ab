// File names from links and server answers, and the one rule that makes any text a safe file
// name on every platform we write to. Pure text work: never touches the disk or the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace ovik {

// The last path segment of a link, percent-decoded and made safe; "download" when the link does
// not parse, has an opaque path, or leaves nothing usable.
std::string file_name_from_url(std::string_view link);

// The Content-Disposition name when it gives a safe, non-empty name (taken as it is); otherwise
// file_name_from_url(final_url), given an extension from a short table of content types when it
// has none. Never empty.
std::string file_name_from_response(const HttpHeaders& headers, std::string_view final_url,
                                    const std::optional<std::string>& content_type);

// Bidirectional controls and invisible characters (zero-width, fillers) are removed, control
// characters and <>:"/\|?* become "_", surrounding white space and trailing dots and
// blanks go, reserved device names get a leading "_", and a name over 200 characters is cut to
// 180 (keeping an extension of up to 10 bytes). A name over 245 UTF-8 bytes is also cut, at a
// character boundary and keeping that extension, to 245 bytes: with " (99)" and ".part" added
// it still fits the 255 bytes a Linux name may take. May return the empty text.
std::string sanitize_file_name(std::string_view text);

// The text after the last "." when that "." is not the first character; nothing otherwise.
std::optional<std::string_view> file_extension(std::string_view name);

}  // namespace ovik
