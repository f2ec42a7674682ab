// What counts as a link in a piece of text, and how a batch of file names is cut into packages.
// Pure functions over values sharing only two patterns compiled once; safe from any thread at
// the same time; they never fail, never touch the store or the network. The duplicate key and
// the host of a link (url_key, url_host) live in core/url_key.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"

namespace ovik {

// The longest link taken from outside text: 64 KiB, eight times the 8,000 octets every server
// is asked to take (RFC 9110) and past what common servers and CDNs answer with anything but
// 414, yet far below what a page can hold. A longer candidate is no link.
inline constexpr size_t kMaxLinkBytes = 64 * 1024;

// The links of `text`, in the order they first appear, one per duplicate key (the first
// spelling wins), stopping once `max_links` are found. A candidate longer than kMaxLinkBytes is
// skipped. Each is the text as written, with trailing punctuation and an unbalanced ")"
// trimmed and "&amp;" turned into "&"; only http, https and ftp links with a usable host
// (is_usable_host) are kept.
std::vector<std::string> extract_links(std::string_view text,
                                       size_t max_links = static_cast<size_t>(-1));

// Every link of `text` that extract_links would consider, in text order and duplicates
// included, as written (trimmed as above) and parsed, until `fn` answers false.
void for_each_link(std::string_view text, const std::function<bool(std::string&, Url&)>& fn);

// `name` without its part or extension suffix (".part01.rar", ".r00", ".7z.001", ".z01",
// ".tar.gz", ".mkv", ...) and without separators left at its end. Returns `name` unchanged
// when nothing would be left.
std::string base_name(std::string_view name);

struct PackagePlan {
  std::string name;
  std::vector<size_t> link_indices;  // into the caller's list of names, ascending
  bool own_folder = false;
};

// Package plans for a batch of file names (in batch order): everything in one package named
// `package_name` when that is given and not blank; else one package per base name shared by
// two or more names (letter case ignored), and the rest in a last "Various files (N)" package,
// or a single leftover on its own under its file name.
std::vector<PackagePlan> group_into_packages(const std::vector<std::string>& names,
                                             const std::optional<std::string>& package_name);

}  // namespace ovik
