// Link extraction and package grouping. Both patterns run on PCRE2 in UTF mode with Unicode
// classes, compiled and JIT-compiled once per process; "$" matches only at the very end.
#include "grabber/links.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.hpp"
#include "core/url.hpp"
#include "core/url_key.hpp"

namespace ovik {

namespace {

// A link starts with the scheme at a word boundary and runs to white space or to one of the
// characters that cannot stand unescaped in a link written in text. The boundary and the white
// space are spelled as Unicode properties: PCRE2's own \b ignores combining marks and its \s
// counts U+180E, which Unicode no longer calls white space.
constexpr char kUrlPattern[] =
    "(?i)(?<![\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}])(?:https?|ftp)://"
    "[^\\p{White_Space}<>\"'`{}|\\\\^\\[\\]]+";

// "part0*\d+" accepts exactly the names "part\d+" does; the shorter form keeps a backtracking
// engine linear on a long run of zeros (it was quadratic: seconds for 100,000 of them).
constexpr char kPartPattern[] =
    "(?ix)\n"
    "        ( \\.part\\d+\\.rar$            # movie.part01.rar\n"
    "        | \\.r\\d{2,3}$                # movie.r00\n"
    "        | \\.(7z|zip|rar)\\.\\d{3}$     # movie.7z.001\n"
    "        | \\.z\\d{2}$                  # movie.z01 (split zip)\n"
    "        | \\.tar\\.(gz|bz2|xz|zst)$    # movie.tar.gz\n"
    "        | \\.[a-z0-9]{1,5}$           # any other single extension\n"
    "        )";

class Pattern {
 public:
  Pattern(const char* pattern, const char* what) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Invalid UTF-8 in the subject is allowed: it simply never matches.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF,
                          &error, &offset, nullptr);
    if (!code_) {
      std::fputs(what, stderr);
      std::fputc('\n', stderr);
      std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or after `start`, as [begin, end), or nothing.
  std::optional<std::pair<size_t, size_t>> find(std::string_view subject, size_t start) const {
    struct Free {
      void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
    };
    // Each thread keeps its own scratch block; ovector pairs needed are few.
    thread_local std::unique_ptr<pcre2_match_data, Free> data(pcre2_match_data_create(4, nullptr));
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         0, data.get(), nullptr);
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    return std::pair<size_t, size_t>{ov[0], ov[1]};
  }

 private:
  pcre2_code* code_ = nullptr;  // lives as long as the process
};

const Pattern& url_regex() {
  static const Pattern p(kUrlPattern, "url regex");
  return p;
}

const Pattern& part_regex() {
  static const Pattern p(kPartPattern, "part regex");
  return p;
}

// Drops what a sentence adds after a link: closing punctuation and a ")" that closes nothing.
std::string_view trim_link_end(std::string_view s) {
  size_t opens = 0, closes = 0;
  for (char c : s) {
    opens += c == '(';
    closes += c == ')';
  }
  while (!s.empty()) {
    char c = s.back();
    if (c == '!' || c == '"' || c == '\'' || c == ',' || c == '.' || c == ':' || c == ';' ||
        c == '?') {
      s.remove_suffix(1);
    } else if (c == ')' && closes > opens) {
      s.remove_suffix(1);
      --closes;
    } else {
      break;
    }
  }
  return s;
}

std::string replace_amp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 5, "&amp;") == 0) {
      out += '&';
      i += 5;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

void for_each_link(std::string_view text, const std::function<bool(std::string&, Url&)>& fn) {
  const Pattern& re = url_regex();
  size_t start = 0;
  while (start < text.size()) {
    auto m = re.find(text, start);
    if (!m) break;
    start = m->second;
    if (m->second - m->first > kMaxLinkBytes) continue;
    std::string candidate = replace_amp(trim_link_end(text.substr(m->first, m->second - m->first)));
    auto url = parse_url(candidate);
    if (!url || !url->host || !is_usable_host(*url->host)) continue;
    if (!fn(candidate, *url)) return;
  }
}

std::vector<std::string> extract_links(std::string_view text, size_t max_links) {
  std::vector<std::string> links;
  if (max_links == 0) return links;
  std::unordered_set<std::string> seen;
  for_each_link(text, [&](std::string& link, Url& url) {
    if (seen.insert(url_key_of(std::move(url))).second) links.push_back(std::move(link));
    return links.size() < max_links;
  });
  return links;
}

std::string base_name(std::string_view name) {
  std::string_view rest = name;
  if (auto m = part_regex().find(name, 0)) rest = name.substr(0, m->first);
  rest = trim_unicode_space(rest);
  while (!rest.empty() &&
         (rest.back() == ' ' || rest.back() == '-' || rest.back() == '.' || rest.back() == '_'))
    rest.remove_suffix(1);
  return std::string(rest.empty() ? name : rest);
}

std::vector<PackagePlan> group_into_packages(const std::vector<std::string>& names,
                                             const std::optional<std::string>& package_name) {
  std::vector<PackagePlan> plans;
  if (package_name) {
    std::string_view trimmed = trim_unicode_space(*package_name);
    if (!trimmed.empty()) {
      PackagePlan all{std::string(trimmed), {}, true};
      for (size_t i = 0; i < names.size(); ++i) all.link_indices.push_back(i);
      plans.push_back(std::move(all));
      return plans;
    }
  }

  std::vector<PackagePlan> groups;  // in order of first appearance of their key
  std::unordered_map<std::string, size_t> group_of_key;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string base = base_name(names[i]);
    auto [it, fresh] = group_of_key.try_emplace(unicode_lower(base), groups.size());
    if (fresh) groups.push_back(PackagePlan{std::move(base), {}, true});
    groups[it->second].link_indices.push_back(i);
  }

  std::vector<size_t> leftovers;
  for (auto& g : groups) {
    if (g.link_indices.size() >= 2) {
      plans.push_back(std::move(g));
    } else {
      leftovers.push_back(g.link_indices.front());
    }
  }
  if (leftovers.size() == 1 && plans.empty()) {
    plans.push_back(PackagePlan{names[leftovers.front()], leftovers, false});
  } else if (!leftovers.empty()) {
    plans.push_back(
        PackagePlan{"Various files (" + std::to_string(leftovers.size()) + ")", leftovers, false});
  }
  return plans;
}

}  // namespace ovik
