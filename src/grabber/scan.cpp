// The page scan over gumbo's document trees, walked in document order without recursion.
// Three traits of the parser matter for hostile pages: its tree builder costs time in the depth
// of its open elements at every tag (quadratic in a page of nested tags), recording parse
// errors costs the same again, and freeing the tree recurses once per level. So gumbo is given
// the page flattened (scan_flatten.hpp), whose tree is a few levels deep whatever the page
// nests, and records no errors. And it is given the flattened page a piece at a time: the
// links are taken from each piece's small tree, which is freed before the next piece is read,
// so a page of 280,000 anchors never stands in memory as a tree of 280,000 elements.
#include "grabber/scan.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "grabber/links.hpp"
#include "grabber/scan_flatten.hpp"

namespace ovik {

namespace {

// How much of the flattened page one parse takes: the tree of a piece is all the scan holds of
// the page at any time (a piece of anchors makes a tree of a few MB).
constexpr size_t kPieceBytes = 64 * 1024;

GumboOptions parse_options() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}

struct GumboFree {
  void operator()(GumboOutput* out) const {
    const GumboOptions o = parse_options();
    gumbo_destroy_output(&o, out);
  }
};

// Calls fn(node) for every node below `root` (not `root` itself) in document order.
template <class F>
void walk(const GumboNode* root, F&& fn) {
  std::vector<std::pair<const GumboNode*, unsigned>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const bool has_children = node->type == GUMBO_NODE_DOCUMENT ||
                              node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
    const GumboVector* children = nullptr;
    if (has_children)
      children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                   : &node->v.element.children;
    if (!children || next >= children->length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[next++]);
    fn(child);
    stack.emplace_back(child, 0);
  }
}

bool is_element(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// The element's tag name in lower case, also for tags gumbo does not know.
std::string tag_name(const GumboNode* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string out(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* attribute(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
         n->type == GUMBO_NODE_CDATA;
}

// All text below `n`, in document order.
std::string text_below(const GumboNode* n) {
  std::string out;
  walk(n, [&](const GumboNode* c) {
    if (is_text(c)) out += c->v.text.text;
  });
  return out;
}

// The hashes of the page links counted so far, in one array probed in line: a page of 280,000
// links to pages would otherwise cost an allocation and a cache miss for each of them.
class HashSet {
 public:
  // Whether `h` was new.
  bool insert(uint64_t h) {
    if (h == 0) h = 1;  // 0 marks a free slot
    if ((size_ + 1) * 10 > slots_.size() * 7) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++size_;
        return true;
      }
    }
  }

 private:
  void grow() {
    std::vector<uint64_t> old =
        std::exchange(slots_, std::vector<uint64_t>(std::max<size_t>(1024, slots_.size() * 2)));
    size_ = 0;
    for (uint64_t h : old)
      if (h != 0) insert(h);
  }
  std::vector<uint64_t> slots_;  // a power of two long, at most 70 % full
  size_t size_ = 0;
};

// Where a file link was found: the scan lists the anchors' links first, then the media's, then
// those written in the text, each in page order, while the page is read once in page order.
enum class Found : uint8_t { Anchor = 0, Media = 1, Text = 2 };

class Collector {
 public:
  Collector(const Url& base, PageScanResult& out, size_t max_links)
      : base_(base), out_(out), max_links_(max_links) {}

  bool full() const { return out_.over_limit; }

  // One href or src value.
  void resolve(std::string_view raw, bool media) {
    if (full() || raw.size() > kMaxLinkBytes) return;
    auto url = parse_url(trim_unicode_space(raw), &base_);
    if (!url) return;
    if (url->scheme != "http" && url->scheme != "https" && url->scheme != "ftp") return;
    if (!url->host || !is_usable_host(*url->host)) return;
    url->fragment.reset();
    std::string href = url->href();
    if (href.size() > kMaxLinkBytes) return;  // a long base makes every short link long
    if (media || !looks_like_page(*url)) {
      add(media ? Found::Media : Found::Anchor, url_key_of(std::move(*url)), std::move(href));
    } else if (pages_.insert(std::hash<std::string>{}(href))) {
      ++out_.pages_skipped;
    }
  }

  // A link written in the text: a file is added as written; a page is neither added nor counted.
  void text_link(std::string& link, Url& url) {
    if (full() || looks_like_page(url)) return;
    add(Found::Text, url_key_of(std::move(url)), std::move(link));
  }

  // The links in their lists' order into the result.
  void finish() {
    for (auto& list : lists_) {
      for (auto& entry : list)
        if (!entry.dropped) out_.links.push_back(std::move(entry.link));
      list = {};
    }
  }

 private:
  struct Entry {
    std::string link;
    bool dropped = false;  // a link of the same key stands in an earlier list
  };
  struct Place {
    Found list;
    size_t index;
  };

  // One link per key, at its first place in list order: a key met again in a later list (or
  // later in the same one) adds nothing; met in an earlier list, it moves there.
  void add(Found from, std::string key, std::string link) {
    std::vector<Entry>& list = lists_[static_cast<size_t>(from)];
    auto [it, fresh] = seen_.try_emplace(std::move(key), Place{from, list.size()});
    if (!fresh) {
      if (it->second.list <= from) return;
      lists_[static_cast<size_t>(it->second.list)][it->second.index].dropped = true;
      it->second = Place{from, list.size()};
    }
    list.push_back(Entry{std::move(link)});
    if (seen_.size() > max_links_) out_.over_limit = true;
  }

  const Url& base_;
  PageScanResult& out_;
  const size_t max_links_;
  std::array<std::vector<Entry>, 3> lists_;
  std::unordered_map<std::string, Place> seen_;  // keys of the file links, at most max_links + 1
  // Page links are only counted: a hash each keeps a page of 250,000 of them small.
  HashSet pages_;
};

using GumboDoc = std::unique_ptr<GumboOutput, GumboFree>;

GumboDoc parse(std::string_view flat) {
  const GumboOptions options = parse_options();
  return GumboDoc(gumbo_parse_with_options(&options, flat.data(), flat.size()));
}

// The base URL: the page's first base element resolved against the page, else the page.
Url base_of(std::string_view html, const Url& page, std::stop_token stop) {
  auto tag = first_base_element(html, stop);
  if (!tag) return page;
  GumboDoc doc = parse(*tag);
  const char* href = nullptr;
  if (doc)
    walk(doc->document, [&](const GumboNode* n) {
      if (!href && is_element(n) && tag_name(n) == "base") href = attribute(n, "href");
    });
  if (href)
    if (auto resolved = parse_url(href, &page)) return std::move(*resolved);
  return page;
}

// One piece of the flattened page: its elements and its text, in page order.
void scan_piece(const GumboOutput& doc, Collector& collect, PageScanResult& out, bool& titled) {
  walk(doc.document, [&](const GumboNode* n) {
    if (collect.full() || !is_element(n)) return;
    const std::string tag = tag_name(n);
    if (tag == "title" && !titled) {
      titled = true;
      std::string text = text_below(n);
      std::string_view trimmed = trim_unicode_space(text);
      if (!trimmed.empty()) out.title = std::string(trimmed);
    }
    if (tag == "a") {
      if (const char* href = attribute(n, "href")) collect.resolve(href, false);
    }
    if (tag == "video" || tag == "audio" || tag == "source" || tag == "embed") {
      if (const char* src = attribute(n, "src")) collect.resolve(src, true);
    }
  });
  // The text pass: every text node below the root element, neighbours joined by one blank. No
  // link crosses a blank, so the pieces' texts are read one by one.
  std::string joined;
  bool first = true;
  walk(doc.root, [&](const GumboNode* n) {
    if (!is_text(n)) return;
    if (!first) joined += ' ';
    first = false;
    joined += n->v.text.text;
  });
  for_each_link(joined, [&](std::string& link, Url& url) {
    collect.text_link(link, url);
    return !collect.full();
  });
}

}  // namespace

bool looks_like_page(const Url& url) {
  std::string_view segment;
  if (!url.opaque_path && !url.path.empty()) segment = url.path.back();
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  const std::string_view ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return true;
  std::string lower;
  for (char c : ext) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return true;
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static constexpr std::array<std::string_view, 11> kPageExtensions{
      "pl", "htm", "php", "asp", "jsp", "cfm", "cgi", "html", "aspx", "shtml", "xhtml"};
  for (std::string_view page : kPageExtensions)
    if (lower == page) return true;
  return false;
}

PageScanResult scan_page(std::string_view html, const Url& page, std::stop_token stop,
                         size_t max_links) {
  PageScanResult out;
  const Url base = base_of(html, page, stop);
  Collector collect(base, out, max_links);
  bool titled = false;
  bool parsed = true;
  flatten_page_in_pieces(
      html, kPieceBytes,
      [&](std::string_view flat) {
        GumboDoc doc = parse(flat);
        parsed = doc != nullptr;  // gumbo gives up only when memory runs out
        if (parsed) scan_piece(*doc, collect, out, titled);
        return parsed && !collect.full() && !stop.stop_requested();
      },
      stop);
  if (stop.stop_requested() || !parsed) return PageScanResult{};
  collect.finish();
  return out;
}

}  // namespace ovik
