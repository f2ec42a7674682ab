// The page flattened for the scan: one pass over the page with the HTML tokenizer's rules,
// writing the kept tags, the text and the text boundaries (see the header). Every step moves
// forward through the page and each search starts where the last one ended, so the pass is
// linear whatever the page holds.
#include "grabber/scan_flatten.hpp"

#include <array>
#include <functional>
#include <optional>
#include <utility>

namespace ovik {

namespace {

bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool starts_with_nocase(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

bool equals_nocase(std::string_view s, std::string_view lower_word) {
  return s.size() == lower_word.size() && starts_with_nocase(s, 0, lower_word);
}

// A tag as the tokenizer reads it, keeping of its attributes only the two the scan reads (the
// first of each name counts, as the tokenizer keeps it).
struct Tag {
  std::string name;  // lower case
  bool self_closing = false;
  std::optional<std::string_view> href, src;  // as written, character references undecoded
};

// Start tags that end SVG or MathML content in the tree builder.
bool breaks_out_of_foreign(std::string_view name) {
  static constexpr std::array<std::string_view, 44> kNames{
      "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

enum class TextKind {
  Data,     // character references decoded: only '<' is escaped
  Rcdata,   // the same, and NUL becomes U+FFFD as that content has it
  Literal,  // nothing decoded: '&' before a possible reference is escaped as well
};

class Flattener {
 public:
  // `take` gets the pieces; without one, only the first base element is looked for and
  // nothing else is written.
  Flattener(std::string_view in, std::stop_token stop, size_t piece_bytes,
            const std::function<bool(std::string_view)>* take)
      : in_(in), stop_(std::move(stop)), piece_bytes_(piece_bytes), take_(take) {
    if (take_) out_.reserve(piece_bytes_ + piece_bytes_ / 2);
  }

  void run() {
    while (pos_ < in_.size() && !stop_.stop_requested()) {
      // Between two nodes: a text has ended unless one is still open.
      if (take_ && !text_open_ && out_.size() >= piece_bytes_ && !hand_on()) return;
      const size_t lt = in_.find('<', pos_);
      const size_t text_end = lt == std::string_view::npos ? in_.size() : lt;
      text(in_.substr(pos_, text_end - pos_), TextKind::Data);
      pos_ = text_end;
      if (pos_ < in_.size()) markup();
    }
    if (take_ && !out_.empty() && !stop_.stop_requested()) hand_on();
  }

  std::optional<std::string> base() { return std::move(base_); }

 private:
  // At a '<' in data.
  void markup() {
    const size_t at = pos_;
    if (at + 1 >= in_.size()) {
      text("<", TextKind::Data);
      pos_ = in_.size();
      return;
    }
    const char next = in_[at + 1];
    if (next == '!') {
      declaration();
    } else if (next == '/') {
      end_tag_open();
    } else if (is_alpha(next)) {
      pos_ = at + 1;
      if (auto tag = read_tag()) start_tag(*tag);
    } else if (next == '?') {
      bogus_comment(at + 1);
    } else {
      text("<", TextKind::Data);
      pos_ = at + 1;
    }
  }

  void declaration() {
    const size_t body = pos_ + 2;
    if (in_.substr(body, 2) == "--") {
      comment(body + 2);
    } else if (starts_with_nocase(in_, body, "doctype")) {
      // A doctype is ignored past the start of the document: no node, no boundary.
      const size_t gt = in_.find('>', body);
      pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
    } else if (in_.substr(body, 7) == "[CDATA[" && foreign_ > 0) {
      const size_t start = body + 7;
      const size_t end = in_.find("]]>", start);
      const size_t stop = end == std::string_view::npos ? in_.size() : end;
      text(in_.substr(start, stop - start), TextKind::Literal);
      pos_ = end == std::string_view::npos ? in_.size() : end + 3;
    } else {
      bogus_comment(body);
    }
  }

  // A comment's data starts at `data`: it ends at "-->", "--!>" or a run of dashes and '>',
  // or at once when it opens with ">" or "->".
  void comment(size_t data) {
    boundary();
    if (in_.substr(data, 1) == ">") {
      pos_ = data + 1;
      return;
    }
    if (in_.substr(data, 2) == "->") {
      pos_ = data + 2;
      return;
    }
    size_t i = data;
    for (;;) {
      const size_t dashes = in_.find("--", i);
      if (dashes == std::string_view::npos) {
        pos_ = in_.size();
        return;
      }
      i = dashes + 2;
      while (i < in_.size() && in_[i] == '-') ++i;
      if (i < in_.size() && in_[i] == '>') {
        pos_ = i + 1;
        return;
      }
      if (in_.substr(i, 2) == "!>") {
        pos_ = i + 2;
        return;
      }
    }
  }

  void bogus_comment(size_t from) {
    boundary();
    const size_t gt = in_.find('>', from);
    pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  void end_tag_open() {
    const size_t at = pos_;
    if (at + 2 >= in_.size()) {
      text(in_.substr(at), TextKind::Data);
      pos_ = in_.size();
      return;
    }
    const char c = in_[at + 2];
    if (c == '>') {
      pos_ = at + 3;  // "</>" is dropped
    } else if (is_alpha(c)) {
      pos_ = at + 2;
      if (auto tag = read_tag()) end_tag(*tag);
    } else {
      bogus_comment(at + 2);
    }
  }

  // From the first letter of the name to past the '>'. Nothing when the page ends inside the
  // tag: the tokenizer drops such a tag, and the page with it.
  std::optional<Tag> read_tag() {
    Tag tag;
    size_t p = pos_;
    const size_t n = in_.size();
    const size_t name_start = p;
    while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>') ++p;
    tag.name = lowered(in_.substr(name_start, p - name_start));
    for (;;) {
      while (p < n && is_space(in_[p])) ++p;
      if (p >= n) break;
      if (in_[p] == '>') {
        pos_ = p + 1;
        return tag;
      }
      if (in_[p] == '/') {
        ++p;
        if (p < n && in_[p] == '>') {
          tag.self_closing = true;
          pos_ = p + 1;
          return tag;
        }
        continue;
      }
      const size_t attr_start = p;
      if (in_[p] == '=') ++p;  // a name may begin with '='
      while (p < n && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      const std::string_view attr_name = in_.substr(attr_start, p - attr_start);
      std::string_view value;
      while (p < n && is_space(in_[p])) ++p;
      if (p < n && in_[p] == '=') {
        ++p;
        while (p < n && is_space(in_[p])) ++p;
        if (p >= n) break;
        if (in_[p] == '"' || in_[p] == '\'') {
          const size_t close = in_.find(in_[p], p + 1);
          if (close == std::string_view::npos) break;
          value = in_.substr(p + 1, close - p - 1);
          p = close + 1;
        } else if (in_[p] != '>') {
          const size_t value_start = p;
          while (p < n && !is_space(in_[p]) && in_[p] != '>') ++p;
          value = in_.substr(value_start, p - value_start);
        }
      }
      if (!tag.href && equals_nocase(attr_name, "href")) tag.href = value;
      if (!tag.src && equals_nocase(attr_name, "src")) tag.src = value;
    }
    pos_ = n;
    return std::nullopt;
  }

  void start_tag(const Tag& tag) {
    // Compared as a view, each test is a length check before any byte: a tag pays for the
    // names it could be, not for every name below.
    const std::string_view name = tag.name;
    if (foreign_ > 0 && breaks_out_of_foreign(name)) foreign_ = 0;
    if (name == "svg" || name == "math") {
      if (!tag.self_closing) ++foreign_;
      boundary();
    } else if (name == "a" && tag.href) {
      write_tag("a", "href", *tag.href);
    } else if (name == "base" && tag.href) {
      if (!take_) {
        write_tag("base", "href", *tag.href);
        base_ = std::move(out_);
        pos_ = in_.size();  // only the first counts
        return;
      }
      write_tag("base", "href", *tag.href);
    } else if ((name == "video" || name == "audio") && tag.src) {
      write_tag(name, "src", *tag.src);
      put("</");
      put(name);
      put(">");
    } else if ((name == "source" || name == "embed") && tag.src) {
      write_tag(name, "src", *tag.src);
    } else if (foreign_ > 0) {
      boundary();  // SVG and MathML content is tags as it stands, a title there too
    } else if (name == "title") {
      put("<title>");
      text(content_until_end_tag(name), TextKind::Rcdata);
      put("</title>");
      text_open_ = false;
    } else if (name == "textarea") {
      text_element(content_until_end_tag(name), TextKind::Rcdata);
    } else if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
               name == "noframes") {
      text_element(content_until_end_tag(name), TextKind::Literal);
    } else if (name == "script") {
      text_element(script_content(), TextKind::Literal);
    } else if (name == "plaintext") {
      text_element(in_.substr(pos_), TextKind::Literal);
      pos_ = in_.size();
    } else {
      boundary();
    }
  }

  void end_tag(const Tag& tag) {
    const std::string_view name = tag.name;
    if (name == "a") {
      put("</a>");
      text_open_ = false;
      return;
    }
    if ((name == "svg" || name == "math") && foreign_ > 0) --foreign_;
    boundary();
  }

  void text_element(std::string_view content, TextKind kind) {
    boundary();
    text(content, kind);
    boundary();
  }

  // The content of a title, textarea or raw-text element: up to "</name" followed by a blank,
  // '/' or '>' (in any letter case), whose end tag is then read; the rest of the page when
  // there is none.
  std::string_view content_until_end_tag(std::string_view name) {
    const size_t start = pos_;
    for (size_t i = start;;) {
      const size_t lt = in_.find("</", i);
      if (lt == std::string_view::npos) {
        pos_ = in_.size();
        return in_.substr(start);
      }
      if (is_tag_of(lt + 2, name)) {
        pos_ = lt + 2;
        (void)read_tag();  // only steps past the end tag: its name is known
        return in_.substr(start, lt - start);
      }
      i = lt + 2;
    }
  }

  // A script's content, with the tokenizer's escapes: inside "<!--", a "<script" opens a part
  // in which "</script" does not end the script; "-->" leaves the escape.
  std::string_view script_content() {
    enum class S { Normal, Escaped, DoubleEscaped };
    S state = S::Normal;
    const size_t start = pos_;
    size_t i = start;
    const size_t n = in_.size();
    while (i < n) {
      const char c = in_[i];
      if (state != S::Normal && in_.substr(i, 3) == "-->") {
        state = S::Normal;
        i += 3;
      } else if (c != '<') {
        ++i;
      } else if (state == S::Normal && in_.substr(i, 4) == "<!--") {
        state = S::Escaped;
        i += 4;
        // "<!--" shares its dashes with a following "->": "<!-->" leaves at once.
        if (in_.substr(i, 1) == ">")
          state = S::Normal, ++i;
        else if (in_.substr(i, 2) == "->")
          state = S::Normal, i += 2;
      } else if (state != S::DoubleEscaped && in_.substr(i, 2) == "</" &&
                 is_tag_of(i + 2, "script")) {
        pos_ = i + 2;
        (void)read_tag();  // only steps past the end tag: its name is known
        return in_.substr(start, i - start);
      } else if (state == S::Escaped && is_tag_of(i + 1, "script")) {
        state = S::DoubleEscaped;
        i += 7;
      } else if (state == S::DoubleEscaped && in_.substr(i, 2) == "</" &&
                 is_tag_of(i + 2, "script")) {
        state = S::Escaped;
        i += 8;
      } else {
        ++i;
      }
    }
    pos_ = n;
    return in_.substr(start);
  }

  // The name at `at` in any letter case, followed by a blank, '/' or '>'.
  bool is_tag_of(size_t at, std::string_view name) const {
    const size_t after = at + name.size();
    return starts_with_nocase(in_, at, name) && after < in_.size() &&
           (is_space(in_[after]) || in_[after] == '/' || in_[after] == '>');
  }

  void write_tag(std::string_view name, std::string_view attr, std::string_view value) {
    if (!take_ && name != "base") return;
    out_ += '<';
    out_ += name;
    out_ += ' ';
    out_ += attr;
    out_ += "=\"";
    // As written, so the parser decodes it as it would have; only the quote is new.
    for (char c : value) {
      if (c == '"')
        out_ += "&quot;";
      else
        out_ += c;
    }
    out_ += "\">";
    text_open_ = false;
  }

  // Kept only when the pieces are wanted.
  void put(std::string_view s) {
    if (take_) out_ += s;
  }

  bool hand_on() {
    const bool more = (*take_)(out_);
    out_.clear();
    return more;
  }

  void text(std::string_view s, TextKind kind) {
    if (s.empty() || !take_) return;  // looking for the base: no text is kept
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '<') {
        out_ += "&lt;";
      } else if (c == '\0' && kind != TextKind::Data) {
        out_ += "\xEF\xBF\xBD";
      } else if (c == '&' && kind == TextKind::Literal && i + 1 < s.size() &&
                 (is_alnum(s[i + 1]) || s[i + 1] == '#')) {
        out_ += "&amp;";
      } else {
        out_ += c;
      }
    }
    text_open_ = true;
  }

  // Keeps the text before apart from the text after, as the dropped node did.
  void boundary() {
    if (!text_open_ || !take_) return;
    out_ += "<!---->";
    text_open_ = false;
  }

  std::string_view in_;
  std::stop_token stop_;
  const size_t piece_bytes_;
  const std::function<bool(std::string_view)>* take_;
  size_t pos_ = 0;
  std::string out_;
  std::optional<std::string> base_;
  bool text_open_ = false;  // text was written since the last node
  int foreign_ = 0;         // open svg and math elements, as far as their tags show
};

}  // namespace

void flatten_page_in_pieces(std::string_view html, size_t piece_bytes,
                            const std::function<bool(std::string_view)>& take,
                            std::stop_token stop) {
  Flattener(html, std::move(stop), piece_bytes, &take).run();
}

std::optional<std::string> first_base_element(std::string_view html, std::stop_token stop) {
  Flattener f(html, std::move(stop), 0, nullptr);
  f.run();
  return f.base();
}

}  // namespace ovik
