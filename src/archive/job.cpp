#include "archive/job.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "archive/detect.hpp"
#include "archive/entry_paths.hpp"
#include "archive/passwords.hpp"
#include "archive/progress.hpp"
#include "archive/queue.hpp"
#include "archive/readers.hpp"
#include "core/unicode.hpp"
#include "net/accounts.hpp"
#include "net/file_names.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  std::optional<std::string> password;
  std::optional<std::string> saved_id;  // the saved password's row
  bool retry = false;
  bool remember = false;
  ~Candidate() {
    if (password) OPENSSL_cleanse(password->data(), password->size());
  }
  Candidate() = default;
  Candidate(Candidate&&) = default;
  Candidate& operator=(Candidate&&) = default;
};

bool is_three_digits(const fs::path& p) {
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != 3) return false;
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool numbered_split(const std::vector<fs::path>& parts) {
  if (parts.size() < 2) return false;
  for (const auto& p : parts) {
    if (!is_three_digits(p)) return false;
  }
  return true;
}

Extracted<void> check_parts(const std::vector<fs::path>& parts, bool split, ArchiveKind kind) {
  if (split) {
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string name = parts[i].filename().string();
      if (std::stoul(name.substr(name.rfind('.') + 1)) != i + 1)
        return std::unexpected(ExtractError::MissingPart);
    }
  }
  if (kind == ArchiveKind::Rar) {
    // RAR volumes count 1, 2, 3, ... by their names: a gap, a repeat or a set that doesn't start
    // with its first volume means one is missing. (A missing last volume shows in the headers.)
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto n = rar_volume_number(parts[i]);
      if (n && *n != i + 1) return std::unexpected(ExtractError::MissingPart);
    }
  }
  for (const auto& p : parts) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(ExtractError::MissingPart);
  }
  return {};
}

ArchiveKind kind_of(const ArchiveSet& set) {
  auto found = detect_archive_sets({fs::path(set.first_part)});
  if (!found.empty()) return found.front().kind;
  if (set.kind == ArchiveSetKind::Zip) return ArchiveKind::Zip;
  if (set.kind == ArchiveSetKind::SevenZip) return ArchiveKind::SevenZip;
  return ArchiveKind::Rar;
}

std::vector<Candidate> password_candidates(Engine& engine, const ArchiveSet& set) {
  Db& db = *engine.db();
  std::vector<Candidate> out;
  if (auto retry = retry_passwords(engine).take(set.id)) {
    Candidate c;
    c.password = std::move(retry->password);
    c.retry = true;
    c.remember = retry->remember;
    out.push_back(std::move(c));
    return out;
  }
  out.emplace_back();
  // Only tidying: equal rows left unfolded are merely tried twice.
  (void)fold_equal_archive_passwords(db);
  if (auto sealed = get_package_password(db, set.package_id); sealed && *sealed) {
    if (auto clear = unseal_secret(**sealed)) {
      Candidate c;
      c.password = std::move(*clear);
      out.push_back(std::move(c));
    }
  }
  if (auto rows = list_archive_passwords(db)) {
    for (const auto& row : *rows) {
      auto clear = unseal_secret(row.value_enc);
      if (!clear) continue;
      Candidate c;
      c.password = std::move(*clear);
      c.saved_id = row.id;
      out.push_back(std::move(c));
    }
  }
  return out;
}

Extracted<void> run_reader(ExtractContext& ctx, ArchiveKind kind,
                           const std::vector<fs::path>& parts, bool split, const ArchiveSet& set,
                           const ExtractOptions& options) {
  switch (kind) {
    case ArchiveKind::Zip:
      return extract_zip(ctx, parts, split);
    case ArchiveKind::SevenZip:
      return extract_sevenz(ctx, parts, split, options.sevenzip_program);
    case ArchiveKind::Rar:
      return extract_rar(ctx, parts);
    case ArchiveKind::Tar:
      return extract_tar(ctx, parts, TarStream::Plain);
    case ArchiveKind::TarGz:
      return extract_tar(ctx, parts, TarStream::Gzip);
    case ArchiveKind::TarBz2:
      return extract_tar(ctx, parts, TarStream::Bzip2);
    case ArchiveKind::TarXz:
      return extract_tar(ctx, parts, TarStream::Xz);
    case ArchiveKind::Gz:
      return extract_stream(ctx, parts, set.name, TarStream::Gzip);
    case ArchiveKind::Bz2:
      return extract_stream(ctx, parts, set.name, TarStream::Bzip2);
    case ArchiveKind::Xz:
      return extract_stream(ctx, parts, set.name, TarStream::Xz);
  }
  return std::unexpected(ExtractError::Unsupported);
}

bool same_name_ascii_folded(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string error_text(const std::error_code& ec) {
  return ec.message();
}

struct Placed {
  std::string extracted_to;
};

// Moves the work folder's content into the destination; the move failure's text on failure.
std::expected<Placed, std::string> place_results(Db& db, const fs::path& work,
                                                 const fs::path& destination,
                                                 const std::string& set_name,
                                                 const ExtractOptions& options) {
  const bool into_subfolder = setting_bool(db, "extract_into_subfolder", true);
  std::vector<fs::path> top;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
    top.push_back(it->path());
  if (ec) return std::unexpected(error_text(ec));

  const bool same_name = destination.has_filename() &&
                         same_name_ascii_folded(utf8_lossy(destination.filename().string()),
                                                sanitize_file_name(set_name));
  const bool one_folder = top.size() == 1 && fs::is_directory(fs::symlink_status(top.front(), ec));
  if (into_subfolder && !same_name && !one_folder) {
    const fs::path target = free_target_path(destination, set_name);
    fs::rename(work, target, ec);
    if (ec) return std::unexpected(error_text(ec));
    return Placed{utf8_lossy(target.string())};
  }
  std::optional<fs::path> first;
  for (const auto& entry : top) {
    const fs::path target = free_target_path(destination, utf8_lossy(entry.filename().string()));
    fs::rename(entry, target, ec);
    if (ec) return std::unexpected(error_text(ec));
    if (!first) first = target;
  }
  Placed placed{utf8_lossy((same_name || !first ? destination : *first).string())};
  if (options.remove_work_folder)
    ec = options.remove_work_folder(work);
  else
    fs::remove_all(work, ec);
  if (ec) {
    // Everything is in place already: the set is done, and a retry would only make copies.
    std::fprintf(stderr, "extract: couldn't move into place: %s\n", ec.message().c_str());
  }
  return placed;
}

// What one set's extraction works from: its parts in order, the folder it lands in and the work
// folder beside them, how it is read, and the most it may write.
struct Plan {
  std::vector<fs::path> parts;
  fs::path destination;
  fs::path work;
  bool split = false;
  ArchiveKind kind = ArchiveKind::Zip;
  uint64_t limit = 0;
};

Plan plan_extraction(const ArchiveSet& set, const ExtractOptions& options) {
  Plan plan;
  for (const auto& p : set.parts) plan.parts.emplace_back(p);
  if (plan.parts.empty()) plan.parts.emplace_back(set.first_part);
  plan.destination = fs::path(set.first_part).parent_path();
  plan.work = plan.destination / (".ovq-extracting-" + set.id);
  plan.split = numbered_split(plan.parts);
  plan.kind = kind_of(set);
  uint64_t combined = 0;
  for (const auto& p : plan.parts) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) combined += static_cast<uint64_t>(st.st_size);
  }
  plan.limit = extraction_size_limit(combined, options.min_size_limit);
  return plan;
}

struct Attempts {
  Extracted<void> outcome = std::unexpected(ExtractError::WrongPassword);
  const Candidate* worked = nullptr;  // the candidate that unpacked the set, on success
  uint64_t written = 0;
  std::vector<fs::path> other_volumes;  // read beside the parts, deleted with them
};

// One attempt per candidate, each in a fresh work folder, until one unpacks the set or one
// fails for a reason other than the password; what the last attempt wrote stays in the folder.
Attempts attempt_each_password(Engine& engine, const ArchiveSet& set, const Plan& plan,
                               const std::vector<Candidate>& candidates, const ProgressHook& hook,
                               const ExtractOptions& options) {
  Attempts tried;
  for (const auto& candidate : candidates) {
    remove_all_quietly(plan.work);
    std::error_code ec;
    fs::create_directories(plan.work, ec);
    if (ec) {
      tried.outcome = std::unexpected(ExtractError::Io);
      break;
    }
    tried.outcome = check_parts(plan.parts, plan.split, plan.kind);
    if (!tried.outcome) break;
    auto ctx =
        ExtractContext::open(plan.work, candidate.password, plan.limit, hook, engine.clock());
    if (!ctx) {
      tried.outcome = std::unexpected(ctx.error());
      break;
    }
    tried.outcome = run_reader(**ctx, plan.kind, plan.parts, plan.split, set, options);
    tried.written = (*ctx)->bytes_written();
    tried.other_volumes = (*ctx)->other_volumes();
    if (tried.outcome) {
      tried.worked = &candidate;
      break;
    }
    if (tried.outcome.error() != ExtractError::WrongPassword) break;
  }
  return tried;
}

// Clears the work folder and stores how the set ended. A status that fails to store leaves the
// set "extracting": the next opening of the store puts it back to "waiting", and it is tried
// again.
void record_failure(Db& db, const ArchiveSet& set, const Plan& plan, ArchiveSetStatus status,
                    std::string code) {
  remove_all_quietly(plan.work);
  (void)set_archive_status(db, set.id, status, std::move(code), 0, std::nullopt, std::nullopt);
}

// The password that worked moves up the list of saved ones; a typed one is saved when asked and
// handed on to the package's other sets. A lost hit only changes the order passwords are tried
// in.
void keep_password_bookkeeping(Engine& engine, const ArchiveSet& set, const Candidate& worked) {
  Db& db = *engine.db();
  if (worked.saved_id) (void)record_archive_password_hit(db, *worked.saved_id);
  if (!worked.retry || !worked.password) return;
  // An equal saved password takes the hit: the list never holds one text twice.
  if (worked.remember) {
    if (auto id = remember_archive_password(db, *worked.password))
      (void)record_archive_password_hit(db, *id);  // as above, only the order of the tries
  }
  RetryPassword typed{*worked.password, worked.remember};
  hand_on_typed_password(engine, set, typed);
  OPENSSL_cleanse(typed.password.data(), typed.password.size());
}

void delete_parts(const Plan& plan, const std::vector<fs::path>& other_volumes) {
  for (const auto& list : {plan.parts, other_volumes}) {
    for (const auto& p : list) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
}

}  // namespace

uint64_t extraction_size_limit(uint64_t combined, uint64_t floor) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = combined > max / 200 ? max : combined * 200;
  return std::max(scaled, floor);
}

void extract_archive_set(Engine& engine, const ArchiveSet& set, const ExtractOptions& options) {
  Db& db = *engine.db();
  const Plan plan = plan_extraction(set, options);
  const std::vector<Candidate> candidates = password_candidates(engine, set);
  ArchiveProgressReporter reporter(engine.events(), set.id, set.package_id, engine.clock());
  ProgressHook hook = [&reporter](uint64_t done, std::optional<uint64_t> total) {
    emit_archive_progress(reporter, done, total);
  };

  const Attempts tried = attempt_each_password(engine, set, plan, candidates, hook, options);
  if (!tried.outcome) {
    const ExtractError error = tried.outcome.error();
    record_failure(db, set, plan, extract_error_status(error),
                   std::string(extract_error_code(error)));
    return;
  }

  emit_archive_progress(reporter, tried.written, tried.written);
  auto placed = place_results(db, plan.work, plan.destination, set.name, options);
  if (!placed) {
    record_failure(db, set, plan, ArchiveSetStatus::Failed, "io");
    std::fprintf(stderr, "extract: couldn't move into place: %s\n", placed.error().c_str());
    return;
  }

  keep_password_bookkeeping(engine, set, *tried.worked);
  if (setting_bool(db, "delete_archive_after_extract", false))
    delete_parts(plan, tried.other_volumes);
  // Left "extracting", the set is put back to "waiting" at the next opening of the store and
  // extracted once more.
  if (auto w = set_archive_status(db, set.id, ArchiveSetStatus::Done, std::nullopt, 1.0,
                                  placed->extracted_to, tried.worked->saved_id);
      !w)
    fmt::print(stderr, "extract: couldn't store that {} is done, it is extracted again later: {}\n",
               set.name, w.error().message());
}

}  // namespace ovik
