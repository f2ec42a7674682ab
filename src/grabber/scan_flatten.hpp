// The page as the scan hands it to the HTML parser: every tag the scan does not read is taken
// out, so no page, however it nests, makes the parser build a deep tree. The parser's cost grows
// with the depth of its open elements at every tag, so 5 MiB of nested tags would take it hours,
// and its tree is freed by recursion. What the scan reads stays as the page had it:
// - the tags it reads: "a" with its href (and every end tag "a"), "base" with its href,
//   "title" with its text, and "video", "audio", "source", "embed" with their src (a media
//   element closed at once, so media never nest);
// - the attribute values those tags carry, as written (the parser decodes them as before);
// - all text, where the page's tags leave it: character references stay for the parser to
//   decode, and text that the page's own parse takes literally (scripts, styles, textareas,
//   CDATA in SVG or MathML) is escaped so that it decodes to the same characters;
// - where text ends and another text begins: a dropped tag or a comment becomes an empty
//   comment, so neighbouring texts stay apart.
// Tags are found by the HTML standard's tokenizer rules (comments, quoted attributes, the
// elements whose content is text, script escapes, CDATA in foreign content). What this changes
// against parsing the raw page is only tree order the scan could see: text the page places
// inside a table outside its cells stays where it stands instead of moving before the table,
// and tags the tree builder would ignore (inside a select, say) are taken as they stand.
//
// The flattened page is handed on in pieces as it is made, so no copy of the whole page and no
// tree of it is ever held: a piece ends only where one node has ended and the next has not
// begun (never inside a tag, a text or a kept element), so each piece parses on its own into
// the same elements and texts, in the same order, as it would within the whole.
//
// Pure, linear in the page, never fails; stops early (with what it has) once `stop` is asked.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace ovik {

// Hands the flattened page to `take` in pieces of at least `piece_bytes` (the last may be
// shorter), in page order, until `take` answers false.
void flatten_page_in_pieces(std::string_view html, size_t piece_bytes,
                            const std::function<bool(std::string_view)>& take,
                            std::stop_token stop = {});

// The page's first base element with an href, flattened as a piece of its own (a page's base
// applies to links before it as well). Nothing when the page has none.
std::optional<std::string> first_base_element(std::string_view html, std::stop_token stop = {});

}  // namespace ovik
