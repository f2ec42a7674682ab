#include "engine/file_names.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "store/downloads.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // A link is a taken name even when it leads nowhere: writing through it would leave the
  // folder. Any other failure to look counts as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

// The numbering shared by all three: the name as given, then stem (n) ext for n = 2, 3 ...
template <typename Taken>
Result<std::string> first_free(const std::string& name, Taken&& taken, int64_t from = 2,
                               int64_t* used = nullptr) {
  auto t = taken(name);
  if (!t) return fail(t.error());
  if (!*t) return name;
  for (int64_t n = from;; ++n) {
    std::string candidate = numbered_file_name(name, n);
    auto c = taken(candidate);
    if (!c) return fail(c.error());
    if (!*c) {
      if (used) *used = n;
      return candidate;
    }
  }
}

// The tests of unique_target_name for one candidate; counts failed store checks.
struct TargetTest {
  const std::string& folder;
  Db& db;
  int failures = 0;

  Result<bool> operator()(const std::string& candidate) {
    const fs::path dir(folder);
    if (entry_exists(dir / candidate)) return true;
    if (entry_exists(dir / (candidate + ".part"))) return true;
    auto in_store = download_target_taken(db, folder, candidate);
    if (in_store) return *in_store;
    if (++failures >= kMaxStoreFailures) return fail(in_store.error());
    return true;  // a failed check counts as taken
  }
};

}  // namespace

std::pair<std::string, std::string> split_file_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered_file_name(const std::string& name, int64_t n) {
  auto [stem, ext] = split_file_name(name);
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::string lower_file_name(const std::string& name) {
  return unicode_lower(name);
}

std::string unique_name_in_folder(const std::string& name, const fs::path& folder) {
  auto r = first_free(
      name, [&](const std::string& c) -> Result<bool> { return entry_exists(folder / c); });
  return *r;  // the file-system test never fails
}

Result<std::string> unique_target_name(const std::string& name, const std::string& folder, Db& db) {
  return first_free(name, TargetTest{folder, db});
}

Result<std::string> unique_target_name_in_batch(const std::string& name, const NameBatch& batch,
                                                const std::string& folder, Db& db,
                                                NameNumbers* numbers) {
  TargetTest test{folder, db};
  const std::string key = normalized_folder(folder);
  int64_t* next = numbers ? &(*numbers)[{key, lower_file_name(name)}] : nullptr;
  if (next && *next < 2) *next = 2;
  int64_t used = 0;
  auto chosen = first_free(
      name,
      [&](const std::string& c) -> Result<bool> {
        if (batch.contains({key, lower_file_name(c)})) return true;
        return test(c);
      },
      next ? *next : 2, &used);
  if (chosen && next && used) *next = used + 1;
  return chosen;
}

}  // namespace ovik
