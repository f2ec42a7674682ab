/*
 * Finds, checks and installs a new release of the application. check_for_update asks the server
 * through Updater::check and only reports; install_update asks again, stops the downloads, and
 * calls download_and_install, then restarts into the new program. An artifact passes through a
 * fixed order: written to a file, hashed, its signature verified, its signed version compared,
 * unpacked into a staging folder, moved over the programs. Each step relies on the one before, so
 * none may be moved forward. One process-wide flag keeps two installations apart, and
 * auto_update_task repeats the check daily.
 */
#include "app/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/config/app_config.hpp"
#include "app/minisign.hpp"
#include "core/json_reader.hpp"
#include "core/unicode.hpp"
#include "engine/queue.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"

#ifndef OVIK_UPDATE_URL
#define OVIK_UPDATE_URL "https://updates.ovik.invalid/updates/latest.json"
#endif

namespace ovik::app {

namespace fs = std::filesystem;

nlohmann::json update_info_event(const UpdateInfo& info) {
  return event_payload(info);
}

// ---- the address ----

const std::string_view kBuiltInUpdateUrl = OVIK_UPDATE_URL;

// The environment's value wins over the built-in address and isn't tested for being a placeholder;
// one that isn't valid UTF-8 is passed over. Blanks around the text are cut, and when nothing is
// left there is no update service: setting the variable to a single space turns updates off.
std::optional<std::string> update_url(const platform::EnvLookup& env, std::string_view built_in) {
  std::string text(built_in);
  if (auto v = env("DOWNLOADER_UPDATE_URL"); v && is_valid_utf8(*v)) {
    text = *v;
  } else if (auto url = parse_url(text); url && url->host && is_reserved_example_host(*url->host)) {
    return std::nullopt;  // a build without an update service carries a placeholder address
  }
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  return text.substr(b, e - b);
}

// Plain http is accepted only for this machine itself, where nothing crosses a network. The host
// must match exactly, so "localhost.example" over http is refused, and the IPv6 form carries the
// brackets it has in a URL.
bool is_allowed_update_address(const Url& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && url.host &&
         (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
}

// Three outcomes for the caller to tell apart: an empty optional when no update service is set, an
// error when the address is unusable, else the address in its parsed and rewritten form.
Result<std::optional<std::string>> update_endpoint(const platform::EnvLookup& env) {
  auto text = update_url(env);
  if (!text) return std::optional<std::string>{};
  auto url = parse_url(*text);
  if (!url) return fail(AppError::other("The update address isn't valid."));
  if (!is_allowed_update_address(*url))
    return fail(AppError::other("Updates must come over https."));
  return std::optional<std::string>(url->href());
}

// ---- versions and dates ----

namespace {

struct Version {
  std::vector<uint64_t> core;    // major, minor, patch
  std::vector<std::string> pre;  // pre-release identifiers
};

// False for empty text, so the number conversions that follow this test always have at least one
// digit.
bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and the callers can refuse it; empty text
// gives one empty piece. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// "v1.4.0-beta.2+77" becomes the core 1, 4, 0 with the identifiers "beta" and "2". The part after
// "+" is cut first, so a dash within it isn't taken for the start of a pre-release. Exactly three
// numbers are needed: "1.4" is no version.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  Version v;
  std::string_view core = s;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto p : parts) {
    // Eighteen digits fit in 64 bits, so stoull can't throw for a number out of range.
    if (!all_digits(p) || p.size() > 18) return std::nullopt;
    v.core.push_back(std::stoull(std::string(p)));
  }
  return v;
}

// A version without identifiers ranks above one that has them: 1.0.0 is newer than 1.0.0-rc.1.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      // Compared as text, without converting, so length is no limit: for numbers without leading
      // zeros the longer one is larger, as 10 is over 9. Equal lengths go on to the plain text
      // comparison below.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;  // numbers sort before words
    }
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list wins: "rc" comes before "rc.1".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

// Negative, zero or positive as `a` is older, equal or newer; nothing when either isn't a version.
// What follows a "+" has no say: 1.2.0+1 equals 1.2.0+2.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

std::optional<std::string> format_release_date(std::string_view s) {
  // Checks the length before it cuts, so a short text gives nothing where substr would throw.
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size() || !all_digits(s.substr(at, n))) return std::nullopt;
    return std::stoi(std::string(s.substr(at, n)));
  };
  auto sep = [&](size_t at, std::string_view any) {
    return at < s.size() && any.find(s[at]) != std::string_view::npos;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !sep(4, "-") || !sep(7, "-") ||
      !sep(10, "Tt ") || !sep(13, ":") || !sep(16, ":"))
    return std::nullopt;
  // Second 60 is let through because a leap second is written that way.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  size_t at = 19;
  // Up to nine digits, with trailing zeros cut down to a single digit at least: "500" becomes "5"
  // and "000" becomes "0". A missing fraction also reads "0", but a point with no digit after it
  // is refused.
  std::string fraction;
  if (sep(at, ".")) {
    ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) fraction += s[at++];
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  // Nothing to do for UTC, since the offset already stands at +00:00. Both branches also demand
  // that the text ends here, so trailing characters make the date invalid.
  if (sep(at, "Zz") && at + 1 == s.size()) {
  } else if (sep(at, "+-") && at + 6 == s.size() && sep(at + 3, ":")) {
    sign = s[at];
    auto h = digits(at + 1, 2), m = digits(at + 4, 2);
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    off_h = *h;
    off_m = *m;
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day,
                     *hour, *minute, *second, fraction, sign, off_h, off_m);
}

// ---- the manifest ----

std::optional<std::string> signed_release_version(std::string_view trusted_comment) {
  // The version is returned exactly as signed, because fetch_checked_artifact compares it with the
  // manifest's as text: "v1.2.0" wouldn't match "1.2.0".
  if (!trusted_comment.starts_with(kSignedCommentPrefix)) return std::nullopt;
  trusted_comment.remove_prefix(kSignedCommentPrefix.size());
  if (!parse_version(trusted_comment)) return std::nullopt;
  return std::string(trusted_comment);
}

// The version and the platform's address and signature are required, and the first one missing
// decides the error. Notes are optional, and a date that can't be read is dropped without failing
// the release. Nothing is verified here: the signature is only taken out of its base64 for the
// later check.
Result<Release> parse_release_manifest(std::string_view json, std::string_view platform) {
  auto parsed = parse_json_bounded(json);
  if (!parsed && parsed.error().too_deep)
    return fail(AppError::other("the release manifest is nested too deeply"));
  if (!parsed || !parsed->is_object())
    return fail(AppError::other("the release manifest isn't JSON"));
  const nlohmann::json& m = *parsed;
  auto text = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Release r;
  auto version = text(m, "version");
  if (!version || !parse_version(*version))
    return fail(AppError::other("the release manifest has no valid version"));
  r.version = *version;
  r.notes = text(m, "notes");
  if (auto date = text(m, "pub_date")) r.date = format_release_date(*date);
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object())
    return fail(AppError::other("the release manifest lists no platforms"));
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail(AppError::other(fmt::format("the release has no download for {}", platform)));
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature)
    return fail(
        AppError::other(fmt::format("the release's download for {} is incomplete", platform)));
  auto sig_text = base64_decode(*signature);
  if (!sig_text) return fail(AppError::other("the release's signature isn't base64"));
  r.artifact_url = *url;
  r.signature.assign(sig_text->begin(), sig_text->end());
  return r;
}

// ---- the updater ----

namespace {

struct Fetched {
  int status = 0;
  std::string body;
};

std::string http_error_text(const AppError& e) {
  return e.kind() == AppError::Kind::Network ? e.text() : e.message();
}

// Collects a small answer in memory; artifacts go through fetch_to_file. A status outside 200 to
// 299 turns the body down but is itself returned, so the caller words that error.
std::expected<Fetched, std::string> fetch(const HttpClient& client, const std::string& url,
                                          int64_t limit, std::stop_token stop) {
  Fetched out;
  bool too_big = false;
  HttpSink sink{.on_head =
                    [&](const HttpResponseHead& h) {
                      out.status = h.status;
                      return h.status >= 200 && h.status < 300;
                    },
                .on_body =
                    [&](std::string_view piece) {
                      // Tested before the piece is added, so the body never grows past `limit`;
                      // exactly `limit` bytes still pass.
                      if (static_cast<int64_t>(out.body.size() + piece.size()) > limit) {
                        too_big = true;
                        return false;
                      }
                      out.body.append(piece);
                      return true;
                    }};
  HttpRequest request;
  request.url = url;
  auto done = client.perform(request, sink, stop);
  if (!done) return std::unexpected(http_error_text(done.error()));
  if (done->cancelled) return std::unexpected("the download was cancelled");
  if (too_big) return std::unexpected("the download is larger than allowed");
  return out;
}

std::string errno_text(int err) {
  return app_error_from_io(err).text();
}

// A write may take just part of the data, so the rest is tried again, as is a call broken off by a
// signal. Zero bytes written counts as failure, or the loop could go round forever.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The answer's status once its body is in `fd`, written as it arrives: memory stays the same
// for any size. A body over `limit` (by its Content-Length or by what came) ends the transfer.
std::expected<int, std::string> fetch_to_file(const HttpClient& client, const std::string& url,
                                              int64_t limit, int fd, std::stop_token stop) {
  int status = 0;
  int64_t written = 0;
  bool too_big = false;
  int write_error = 0;
  HttpSink sink{
      .on_head =
          [&](const HttpResponseHead& h) {
            status = h.status;
            if (h.status < 200 || h.status >= 300) return false;
            // Refuses an oversized artifact before any of it arrives. A length that can't be read
            // as a number is passed over, since the count in on_body holds the limit anyway.
            if (const std::string* length = h.headers.first("Content-Length")) {
              int64_t n = 0;
              auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
              // A number too big for 64 bits is certainly over the limit, although `n` then holds
              // no value to compare.
              if (ec == std::errc::result_out_of_range ||
                  (ec == std::errc() && end == length->data() + length->size() && n > limit)) {
                too_big = true;
                return false;
              }
            }
            return true;
          },
      .on_body =
          [&](std::string_view piece) {
            if (written + static_cast<int64_t>(piece.size()) > limit) {
              too_big = true;
              return false;
            }
            if (!write_all(fd, piece)) {
              // A write of zero bytes may leave errno at 0, which would read as "no error" below;
              // EIO stands in for it.
              write_error = errno ? errno : EIO;
              return false;
            }
            written += static_cast<int64_t>(piece.size());
            return true;
          }};
  HttpRequest request;
  request.url = url;
  auto done = client.perform(request, sink, stop);
  // The callbacks' own reasons are looked at first: they ended the transfer themselves, and
  // whatever the client reports for that would hide the cause.
  if (too_big) return std::unexpected("the download is larger than allowed");
  if (write_error)
    return std::unexpected(fmt::format("couldn't keep the download: {}", errno_text(write_error)));
  if (!done) return std::unexpected(http_error_text(done.error()));
  if (done->cancelled) return std::unexpected("the download was cancelled");
  // Brings out write errors that the system has held back, such as a full disk, before the file is
  // hashed.
  if (status >= 200 && status < 300 && ::fsync(fd) != 0)
    return std::unexpected(fmt::format("couldn't keep the download: {}", errno_text(errno)));
  return status;
}

// The hash of the whole file behind `fd`, read from its start in pieces.
std::expected<MinisignHash, std::string> hash_file(int fd) {
  // The download left the file position at its end; without the rewind the hash would cover
  // nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected("the download can't be read back");
  MinisignHasher hasher;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("the download can't be read back");
    if (n == 0) break;
    if (!hasher.update(std::string_view(buf.data(), static_cast<size_t>(n))))
      return std::unexpected("the update couldn't be hashed");
  }
  return hasher.finish();
}

// create builds its names from these two and remove_stale_artifacts recognises them by the same,
// so both follow a change here.
constexpr std::string_view kArtifactPrefix = "ovik-update-", kArtifactSuffix = ".part";

// Artifacts of an earlier run that ended before it could remove its own.
void remove_stale_artifacts(const fs::path& folder) {
  // A leftover has exactly six characters between prefix and suffix: 12 + 6 + 5 = 23 in all, as in
  // "ovik-update-a1B2c3.part". Links and folders are left alone. A file of an installation still
  // running would match too; the flag in install_update keeps a second one in this process from
  // getting here.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kArtifactPrefix) && name.ends_with(kArtifactSuffix) &&
        name.size() == kArtifactPrefix.size() + 6 + kArtifactSuffix.size() &&
        it->symlink_status(ec).type() == fs::file_type::regular)
      fs::remove(it->path(), ec);
  }
}

// A plain program name: no folders, nothing hidden.
bool is_program_name(std::string_view name) {
  // Without a slash among the allowed characters, and with "." and ".." ruled out by the first
  // one, the folder joined with such a name stays inside that folder.
  return !name.empty() && name[0] != '.' && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '.';
         });
}

// Unpacks the programs of the verified tar.gz behind `fd` (read from its start) into `folder`.
// Only regular files at the top level (a leading "./" allowed); anything else refuses the whole
// package. A release holds a few programs: past `limits`' count of entries (every entry counts,
// the skipped "." too) or bytes (by what an entry declares, before it is written, and by what it
// holds) the package is refused at once, so a signed package can't keep the installation writing.
std::expected<std::vector<std::string>, std::string> unpack_programs(int fd, const fs::path& folder,
                                                                     const PackageLimits& limits) {
  // Frees the reader on every return below. Just gzip and tar are enabled, so libarchive doesn't
  // try its other formats on the package.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // hash_file has read to the end, so the position goes back to the start first.
  if (::lseek(fd, 0, SEEK_SET) != 0 ||
      archive_read_open_fd(a.get(), fd, size_t{1} << 16) != ARCHIVE_OK)
    return std::unexpected("the update package isn't a tar.gz archive");
  std::vector<std::string> names;
  std::set<std::string> seen;
  archive_entry* entry = nullptr;
  int64_t entries = 0, unpacked = 0;
  const auto too_large = [&] {
    return fmt::format("the update package unpacks to more than a release holds ({} MiB)",
                       limits.max_bytes >> 20);
  };
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected("the update package is damaged");
    if (++entries > limits.max_entries)
      return std::unexpected(fmt::format(
          "the update package holds more entries than a release does ({})", limits.max_entries));
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name.starts_with("./")) name.remove_prefix(2);
    // The entry for the top folder itself, which tar writes as "./" or ".": the first is empty
    // once its "./" is cut.
    if ((name.empty() || name == ".") && archive_entry_filetype(entry) == AE_IFDIR) continue;
    // The set of names catches a program listed twice and names it; otherwise the second one would
    // fail at O_EXCL with a less telling error.
    if (archive_entry_filetype(entry) != AE_IFREG || !is_program_name(name) ||
        !seen.insert(std::string(name)).second)
      return std::unexpected(fmt::format("the update package holds an unexpected entry: {}", name));
    // Measured against what is left, because adding a huge declared size to `unpacked` could
    // overflow. With a limit of 1000 and 400 unpacked, an entry of 700 is refused since 600
    // remain.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limits.max_bytes - unpacked)
      return std::unexpected(too_large());
    fs::path target = folder / std::string(name);
    // Hides the parameter of the same name, which the reader already has open. O_EXCL refuses an
    // existing file or link, and mode 0755, less the umask, makes the program executable.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", target.string(), errno_text(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    bool ok = true, over = false;
    while ((r = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // Counted by the bytes that really come, since an entry may declare no size.
      unpacked += static_cast<int64_t>(size);
      if (unpacked > limits.max_bytes) {
        over = true;
        break;
      }
      // Written at the block's own offset, as a sparse entry may skip ranges; the gaps then read
      // as zeros.
      if (::pwrite(fd, block, size, offset) != static_cast<ssize_t>(size)) {
        ok = false;
        break;
      }
    }
    // Only ARCHIVE_EOF means that the entry came through whole. The fsync puts the content on disk
    // before move_into_place lets a program's name point to it.
    ok = ok && !over && r == ARCHIVE_EOF && ::fsync(fd) == 0;
    ::close(fd);
    if (over) return std::unexpected(too_large());
    if (!ok) return std::unexpected(fmt::format("couldn't unpack {}", name));
    names.emplace_back(name);
  }
  return names;
}

// Moves each unpacked program over its namesake. The programs replaced are kept as hard links
// in `staging` until all are in place, so a failure part-way puts the old ones back.
std::expected<void, std::string> move_into_place(const std::vector<std::string>& names,
                                                 const fs::path& staging, const fs::path& dir) {
  std::vector<std::pair<fs::path, fs::path>> moved;  // target, backup (empty: there was none)
  // Goes backwards over what was moved: a program that had no predecessor is deleted, any other is
  // replaced by its backup in one rename.
  auto undo = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (it->second.empty())
        ::unlink(it->first.c_str());
      else
        ::rename(it->second.c_str(), it->first.c_str());
    }
  };
  for (const auto& name : names) {
    fs::path target = dir / name, backup = staging / (name + ".old");
    // A link and not a rename, so the program's name exists at every moment of the exchange. Links
    // don't cross file systems, which is why staging lies inside the program folder. ENOENT means
    // a program that is new in this release.
    bool had = ::link(target.c_str(), backup.c_str()) == 0;
    if (!had && errno != ENOENT) {
      int err = errno;
      undo();
      return std::unexpected(fmt::format("{}: {}", target.string(), errno_text(err)));
    }
    // Replaces the name in one step; a process already running the old program keeps its old file.
    if (::rename((staging / name).c_str(), target.c_str()) != 0) {
      // Saved first, because the calls that clean up may change errno.
      int err = errno;
      if (had) ::unlink(backup.c_str());
      undo();
      return std::unexpected(fmt::format("{}: {}", target.string(), errno_text(err)));
    }
    moved.emplace_back(target, had ? backup : fs::path());
  }
  return {};
}

}  // namespace

// Nothing is returned both for status 204 and for a release that isn't newer; an error means the
// question couldn't be answered. The manifest may hold at most 1 MiB.
Result<std::optional<Release>> Updater::check(std::stop_token stop) const {
  auto got = fetch(s_.client, s_.endpoint, int64_t{1} << 20, stop);
  if (!got) return fail(AppError::other(got.error()));
  if (got->status == 204) return std::optional<Release>{};
  if (got->status < 200 || got->status >= 300)
    return fail(
        AppError::other(fmt::format("the update server answered with status {}", got->status)));
  auto release = parse_release_manifest(got->body, s_.platform);
  if (!release) return fail(release.error());
  auto newer = compare_versions(release->version, s_.current_version);
  // The manifest's version has passed parse_release_manifest, so a failed comparison can only be
  // due to the running version.
  if (!newer) return fail(AppError::other("the running version isn't a version"));
  if (*newer <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

namespace {

// The artifact's file: a fresh name (0600) in the folder that keeps it while it is checked,
// closed and removed when this goes, whatever the outcome.
class ArtifactFile {
 public:
  static Result<ArtifactFile> create(const fs::path& folder) {
    remove_stale_artifacts(folder);
    std::string path =
        (folder / (std::string(kArtifactPrefix) + "XXXXXX" + std::string(kArtifactSuffix)))
            .string();
    // Writes the chosen characters over the X's within `path`, so afterwards it holds the real
    // name that the destructor removes. The suffix length tells where the X's end.
    const int fd = ::mkostemps(path.data(), static_cast<int>(kArtifactSuffix.size()), O_CLOEXEC);
    if (fd < 0)
      return fail(AppError::other(fmt::format("the update can't be written in {}: {}",
                                              folder.string(), errno_text(errno))));
    return ArtifactFile(fd, std::move(path));
  }
  // The source is left with -1, which its destructor skips; otherwise it would close and delete
  // the file that the new owner is still using.
  ArtifactFile(ArtifactFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ArtifactFile& operator=(ArtifactFile&&) = delete;
  ~ArtifactFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  ArtifactFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// What the checks before the download have settled, so the later steps use the values that were
// checked and don't parse them again.
struct InstallPlace {
  MinisignKey key;
  std::string artifact_url;
  fs::path program_dir;
};

// Cheap checks before a large transfer: a bad key, address or folder fails here, with nothing
// downloaded. The folder can still change afterwards, so install_programs handles its own failure
// to write.
Result<InstallPlace> check_install_place(const UpdaterSettings& s, const Release& release) {
  auto key = parse_minisign_key_base64(s.pubkey);
  if (!key) return fail(AppError::other(key.error()));
  auto url = parse_url(release.artifact_url);
  if (!url || !is_allowed_update_address(*url))
    return fail(AppError::other("the download address must be https"));
  fs::path dir = s.program.parent_path();
  if (::access(dir.c_str(), W_OK) != 0)
    return fail(
        AppError::other(fmt::format("the program folder {} can't be written", dir.string())));
  return InstallPlace{std::move(*key), url->href(), std::move(dir)};
}

// The artifact as it arrives, in a file of its own (no size of it weighs on memory), and checked
// there: nothing may look at its bytes before the signature has passed over all of them.
Result<ArtifactFile> fetch_checked_artifact(const UpdaterSettings& s, const Release& release,
                                            const InstallPlace& place, std::stop_token stop) {
  // Without a known data folder the artifact goes beside the programs.
  auto artifact = ArtifactFile::create(s.download_dir.empty() ? place.program_dir : s.download_dir);
  if (!artifact) return fail(artifact.error());
  auto status =
      fetch_to_file(s.client, place.artifact_url, s.max_artifact_bytes, artifact->fd(), stop);
  if (!status) return fail(AppError::other(status.error()));
  if (*status < 200 || *status >= 300)
    return fail(AppError::other(fmt::format("Download request failed with status: {}", *status)));
  // Taken from the file and not from the bytes as they passed by, so the signature vouches for
  // what unpack_programs will read through the same descriptor.
  auto hash = hash_file(artifact->fd());
  if (!hash) return fail(AppError::other(hash.error()));
  auto comment = verify_minisign_hash(place.key, release.signature, *hash);
  if (!comment) return fail(AppError::other(comment.error()));
  // The manifest is not signed, the comment is: an older release's artifact and signature must
  // not pass for the newer version the manifest names.
  auto signed_version = signed_release_version(*comment);
  if (!signed_version || *signed_version != release.version)
    return fail(
        AppError::other(fmt::format("the signed version ({}) isn't the release's version ({})",
                                    signed_version.value_or("none"), release.version)));
  // Repeats the comparison of Updater::check, this time with the version that is signed, so a
  // correctly signed older release is refused. A running version that can't be parsed counts as
  // "not newer" and is refused too.
  if (compare_versions(*signed_version, s.current_version).value_or(0) <= 0)
    return fail(AppError::other(fmt::format("the signed version {} isn't newer than the running {}",
                                            *signed_version, s.current_version)));
  return std::move(*artifact);
}

// The checked package's programs, unpacked into a folder of their own beside the running
// program (removed again whatever the outcome), then moved into place. The program to start.
Result<fs::path> install_programs(const UpdaterSettings& s, const ArtifactFile& artifact,
                                  const fs::path& dir) {
  // Inside the program folder, so the links and renames of move_into_place stay on one file
  // system. mkdtemp writes the final name into `pattern`, which is why `staging` is set after it.
  std::string pattern = (dir / ".ovik-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail(
        AppError::other(fmt::format("the program folder {} can't be written", dir.string())));
  const fs::path staging = pattern;
  // Also deletes the backups of the replaced programs, which are the last links to them after a
  // success. It refers to `staging`, declared before it and so destroyed after it.
  struct Staging {
    const fs::path& path;
    ~Staging() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } const cleanup{staging};
  auto names = unpack_programs(artifact.fd(), staging, s.package);
  if (!names) return fail(AppError::other(names.error()));
  const std::string main_name = s.program.filename().string();
  // Checked before anything is moved: a package without the program to restart must leave the
  // folder as it was.
  if (std::find(names->begin(), names->end(), main_name) == names->end())
    return fail(AppError::other(fmt::format("the update package holds no {} program", main_name)));
  if (auto placed = move_into_place(*names, staging, dir); !placed)
    return fail(AppError::other(placed.error()));
  return dir / main_name;
}

}  // namespace

// The artifact's file lives until this returns, so it is still open for unpacking and is deleted
// on success and failure alike.
Result<fs::path> Updater::download_and_install(const Release& release, std::stop_token stop) const {
  auto place = check_install_place(s_, release);
  if (!place) return fail(place.error());
  auto artifact = fetch_checked_artifact(s_, release, *place, stop);
  if (!artifact) return fail(artifact.error());
  return install_programs(s_, *artifact, place->program_dir);
}

// ---- the application's side ----

namespace {

// The folder of the store's file, where the application keeps its data; empty when unknown.
fs::path data_folder(Db& db) {
  // SQLite reports an empty file name for a database in memory. The result is then an empty path,
  // and the artifact goes to the program folder instead.
  auto file = db.with([](Conn& c) {
    return c.query_opt("SELECT file FROM pragma_database_list WHERE name = 'main'",
                       [](Statement& st) { return st.text(0); });
  });
  if (!file || !*file || (*file)->empty()) return {};
  return fs::path(**file).parent_path();
}

// Set while an installation runs in this process: a second one would race it over the same
// program files, so it is answered at once instead.
std::atomic<bool> g_installing{false};

}  // namespace

// Works with or without a registered Engine. With one, its HTTP client is used, a public key in
// the settings replaces the built-in one, and artifacts go to the store's folder.
Result<Updater> configure_updater(AppHandle& app, const std::string& endpoint) {
  auto engine = app.state().get<Engine>();
  // Without an engine: the system's proxy, and 30 s for connecting and for each wait for data.
  const HttpLimits limits{.connect = std::chrono::seconds(30), .read = std::chrono::seconds(30)};
  auto client =
      engine ? Result<HttpClient>(engine->current_http_client()) : default_http_client(limits);
  if (!client) return fail(client.error());
  UpdaterSettings s{.endpoint = endpoint,
                    .pubkey = std::string(config::app_config().updater.pubkey),
                    .current_version = std::string(config::app_config().package.version),
                    .program = {},
                    .download_dir = {},
                    .client = std::move(*client)};
  if (engine) {
    if (auto key = setting_string(*engine->db(), kUpdaterPubkeySetting)) s.pubkey = *key;
    s.download_dir = data_folder(*engine->db());
  }
  auto program = app.program_file();
  if (!program) return fail(AppError::other("Updates: the running program's file is unknown"));
  s.program = *program;
  return Updater(std::move(s));
}

// `configured` false means no update service; true without a version means that nothing newer was
// found; a version names the release to offer. Nothing is downloaded but the manifest.
Result<UpdateInfo> check_for_update(AppHandle& app, const platform::EnvLookup& env) {
  UpdateInfo info;
  info.current = std::string(config::app_config().package.version);
  auto endpoint = update_endpoint(env);
  if (!endpoint) return fail(endpoint.error());
  if (!*endpoint) return info;
  info.configured = true;
  auto updater = configure_updater(app, **endpoint);
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found)
    return fail(AppError::network_sentence(
        fmt::format("couldn't check for updates ({})", found.error().text())));
  if (*found) {
    info.version = (*found)->version;
    info.notes = (*found)->notes;
    info.date = (*found)->date;
  }
  return info;
}

// Answers from the environment and the build alone, without the network, so `version` stays empty.
// It tells whether an address is set, not whether it is usable.
UpdateInfo update_status(const platform::EnvLookup& env) {
  UpdateInfo info;
  info.current = std::string(config::app_config().package.version);
  info.configured = update_url(env).has_value();
  return info;
}

Status install_update(AppHandle& app, const EnginePtr& engine, const platform::EnvLookup& env) {
  // Sets the flag and reads its old value in one step, so of two threads only one can find it
  // false.
  if (g_installing.exchange(true))
    return fail(AppError::other("An update is already being installed. Wait for it to finish."));
  // Created after the test above: a refused call must not clear the flag of the installation that
  // is running. From here every return clears it.
  struct Done {
    ~Done() { g_installing.store(false); }
  } const done;
  auto endpoint = update_endpoint(env);
  if (!endpoint) return fail(endpoint.error());
  if (!*endpoint) return fail(AppError::other("Updates aren't set up in this build."));
  auto updater = configure_updater(app, **endpoint);
  if (!updater) return fail(updater.error());
  // Asked anew, not taken from an earlier check, so what is installed is the release the server
  // offers now.
  auto found = updater->check();
  if (!found) return fail(AppError::network_sentence(found.error().text()));
  if (!*found) return fail(AppError::other("You already have the latest version."));

  // Left until a release is known to be there, so a failed or needless check doesn't interrupt any
  // download; the restart below would end them anyway.
  stop_all_downloads(engine);
  auto installed = updater->download_and_install(**found);
  if (!installed)
    return fail(
        AppError::other(fmt::format("The update didn't install: {}", installed.error().text())));
  // The new programs are already in place here, so a failed restart is reported as an installed
  // update and nothing is put back.
  if (auto restarted = app.restart_app(*installed); !restarted)
    return fail(AppError::other(
        fmt::format("The update was installed but OVIK couldn't restart: {}", restarted.error())));
  return {};
}

// First check after a minute, then one every 86400 s, which is a day. A stop request ends either
// sleep and the task with it.
void auto_update_task(std::weak_ptr<AppHandle> app, const EnginePtr& engine, std::stop_token stop,
                      const platform::EnvLookup& env) {
  Clock& clock = *engine->clock();
  if (!clock.sleep_for(std::chrono::seconds(60), stop)) return;
  while (!stop.stop_requested()) {
    // Read again in each round, so switching the checks off or on takes effect without a restart.
    if (setting_bool(*engine->db(), "auto_update_check", true) && update_url(env)) {
      // Locked for one check only, so the handle isn't kept alive through the day's sleep. A
      // failed check stays silent and the next round tries again.
      if (auto handle = app.lock()) {
        auto info = check_for_update(*handle, env);
        if (info && info->version)
          engine->events().emit("update:available", update_info_event(*info));
      }
    }
    if (!clock.sleep_for(std::chrono::seconds(86400), stop)) return;
  }
}

Status start_update_checks(const std::shared_ptr<AppHandle>& app, const EnginePtr& engine) {
  return app->start_background_work(
      *engine, [weak = std::weak_ptr<AppHandle>(app), engine](std::stop_token stop) {
        auto_update_task(weak, engine, stop);
      });
}

}  // namespace ovik::app
