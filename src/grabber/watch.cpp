#include "grabber/watch.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include "core/unicode.hpp"
#include "engine/file_names.hpp"
#include "store/watch_folders.hpp"

namespace ovik {

namespace fs = std::filesystem;

namespace {

constexpr auto kLookInterval = std::chrono::seconds(2);

// Taken: anything of that name, a dangling symbolic link included.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path with_extension(fs::path p, std::string_view ext) {
  return p.replace_extension(fs::path(std::string(ext)));
}

}  // namespace

bool is_link_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "links" || ext == "txt" || ext == "url" || ext == "lst" || ext == "htm" ||
         ext == "html";
}

std::vector<fs::path> scan_watch_folder(FolderMemory& memory, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  FolderMemory seen;
  std::vector<fs::path> ready;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // symlink_status: a link to a file is not a file here.
    if (!fs::is_regular_file(entry.symlink_status(entry_ec)) || entry_ec) continue;
    if (!is_link_file_name(entry.path().filename().string())) continue;
    FileStamp stamp;
    stamp.size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    stamp.write_time = entry.last_write_time(entry_ec).time_since_epoch().count();
    if (entry_ec) continue;
    const std::string key = entry.path().string();
    if (auto old = memory.find(key); old != memory.end() && old->second == stamp)
      ready.push_back(entry.path());
    seen[key] = stamp;
  }
  memory = std::move(seen);
  return ready;
}

std::optional<fs::path> move_into_subfolder(const fs::path& file, std::string_view subfolder,
                                            std::optional<std::string_view> companion_ext) {
  const fs::path parent = file.parent_path();
  if (parent.empty() || !file.has_filename()) return std::nullopt;
  const fs::path target_dir = parent / std::string(subfolder);
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return std::nullopt;
  const std::string name = utf8_lossy(file.filename().string());
  for (int64_t n = 1;; ++n) {
    const fs::path candidate = target_dir / (n == 1 ? name : numbered_file_name(name, n));
    if (taken(candidate)) continue;
    if (companion_ext && taken(with_extension(candidate, *companion_ext))) continue;
    fs::rename(file, candidate, ec);
    if (ec) return std::nullopt;
    return candidate;
  }
}

void reject_link_file(const fs::path& file, std::string_view reason) {
  constexpr std::string_view kReasonExt = "reason.txt";
  auto moved = move_into_subfolder(file, "failed", kReasonExt);
  if (!moved) return;
  std::ofstream out(with_extension(*moved, kReasonExt), std::ios::binary | std::ios::trunc);
  out << reason << '\n';  // a write that fails leaves the moved file without its reason
}

Result<std::string> read_at_most(const fs::path& file, uint64_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(AppError::other(std::error_code(errno, std::generic_category()).message()));
  std::string data;
  char chunk[64 * 1024];
  while (data.size() < limit) {
    const size_t want = std::min<uint64_t>(sizeof chunk, limit - data.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    if (in.bad())
      return fail(AppError::other(std::error_code(errno, std::generic_category()).message()));
    data.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.eof()) break;
  }
  return data;
}

uint64_t take_link_file(const fs::path& file, const GrabberIntake& add) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    reject_link_file(file, "Couldn't open it: " + ec.message());
    return 0;
  }
  const std::string too_large = "Larger than 5 MB: not read.";
  if (size > kLinkFileCap) {
    reject_link_file(file, too_large);
    return 0;
  }
  auto bytes = read_at_most(file, kLinkFileCap + 1);
  if (!bytes) {
    reject_link_file(file, "Couldn't read it: " + bytes.error().text());
    return 0;
  }
  // It grew after its size was read: still refused, and never read beyond the cap.
  if (bytes->size() > kLinkFileCap) {
    reject_link_file(file, too_large);
    return 0;
  }

  IntakeRequest request;
  request.text = utf8_lossy(*bytes);
  if (file.has_filename()) request.package_name = utf8_lossy(file.stem().string());
  request.source = LinkSource::Folder;
  auto outcome = add(request);
  if (!outcome) {
    reject_link_file(file, app_error_display(outcome.error()));
    return 0;
  }
  (void)move_into_subfolder(file, "added");  // a file left behind is taken again next look
  return outcome->added;
}

void FolderWatcher::look() {
  auto folders = list_watch_folders(db_);
  std::vector<WatchFolder> list = folders ? std::move(*folders) : std::vector<WatchFolder>{};

  std::unordered_set<std::string> listed;
  for (const WatchFolder& w : list) listed.insert(w.path);
  std::erase_if(memory_, [&](const auto& entry) { return !listed.contains(entry.first); });

  for (const WatchFolder& w : list) {
    if (!w.enabled) continue;
    FolderMemory& memory = memory_[w.path];
    uint64_t added = 0;
    for (const fs::path& file : scan_watch_folder(memory, w.path))
      added += take_link_file(file, add_);
    if (added > 0) events_.emit("folder:found", {{"added", added}, {"folder", w.path}});
  }
}

void folder_watch_loop(FolderWatcher& watcher, Clock& clock, std::stop_token stop) {
  while (clock.sleep_for(kLookInterval, stop)) watcher.look();
}

}  // namespace ovik
