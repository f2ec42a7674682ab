// The page scan over gumbo's document tree, walked in document order without recursion.
// Three traits of the parser matter for hostile pages: its tree builder costs time in the depth
// of its open elements at every tag (quadratic in a page of nested tags), recording parse
// errors costs the same again, and freeing the tree recurses once per level. So gumbo is given
// the page flattened (scan_flatten.hpp), whose tree is a few levels deep whatever the page
// nests, and records no errors.
#include "grabber/scan.hpp"

#include <gumbo.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/unicode.hpp"
#include "core/url_key.hpp"
#include "grabber/links.hpp"
#include "grabber/scan_flatten.hpp"

namespace ovik {

namespace {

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
      add(url_key_of(std::move(*url)), std::move(href));
    } else if (pages_.insert(std::hash<std::string>{}(href)).second) {
      ++out_.pages_skipped;
    }
  }

  // A link written in the text: a file is added as written; a page is neither added nor counted.
  void text_link(std::string& link, Url& url) {
    if (full() || looks_like_page(url)) return;
    add(url_key_of(std::move(url)), std::move(link));
  }

 private:
  void add(std::string key, std::string link) {
    if (!seen_.insert(std::move(key)).second) return;
    out_.links.push_back(std::move(link));
    if (out_.links.size() > max_links_) out_.over_limit = true;
  }

  const Url& base_;
  PageScanResult& out_;
  const size_t max_links_;
  std::unordered_set<std::string> seen_;  // keys of the file links, at most max_links + 1
  // Page links are only counted: a hash each keeps a page of 250,000 of them small.
  std::unordered_set<size_t> pages_;
};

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
  const std::string flat = flatten_page(html, stop);
  if (stop.stop_requested()) return out;
  const GumboOptions options = parse_options();
  std::unique_ptr<GumboOutput, GumboFree> doc(
      gumbo_parse_with_options(&options, flat.data(), flat.size()));
  if (!doc || stop.stop_requested()) return out;  // gumbo gives up only when memory runs out
  const GumboNode* document = doc->document;

  // One walk gathers the elements the selectors need, each list in document order.
  const GumboNode* base_el = nullptr;
  const GumboNode* title_el = nullptr;
  std::vector<const GumboNode*> anchors, media;
  walk(document, [&](const GumboNode* n) {
    if (!is_element(n)) return;
    const std::string tag = tag_name(n);
    if (tag == "base" && !base_el && attribute(n, "href")) base_el = n;
    if (tag == "title" && !title_el) title_el = n;
    if (tag == "a" && attribute(n, "href")) anchors.push_back(n);
    if ((tag == "video" || tag == "audio" || tag == "source" || tag == "embed") &&
        attribute(n, "src"))
      media.push_back(n);
  });

  Url base = page;
  if (base_el)
    if (auto resolved = parse_url(attribute(base_el, "href"), &page)) base = std::move(*resolved);

  if (title_el) {
    std::string text = text_below(title_el);
    std::string_view trimmed = trim_unicode_space(text);
    if (!trimmed.empty()) out.title = std::string(trimmed);
  }

  Collector collect(base, out, max_links);
  for (const GumboNode* a : anchors) {
    if (collect.full()) break;
    collect.resolve(attribute(a, "href"), false);
  }
  for (const GumboNode* m : media) {
    if (collect.full()) break;
    collect.resolve(attribute(m, "src"), true);
  }
  if (stop.stop_requested() || collect.full()) return out;

  // The text pass: every text node below the root element, neighbours joined by one blank.
  const GumboNode* root = doc->root;
  std::string joined;
  bool first = true;
  walk(root, [&](const GumboNode* n) {
    if (!is_text(n)) return;
    if (!first) joined += ' ';
    first = false;
    joined += n->v.text.text;
  });
  for_each_link(joined, [&](std::string& link, Url& url) {
    collect.text_link(link, url);
    return !collect.full();
  });
  return out;
}

}  // namespace ovik
