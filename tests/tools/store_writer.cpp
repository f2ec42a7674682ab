// Writes to a store until it is killed, for the store's crash test. In turn it adds a download, a
// grabber package with three links (one transaction) and a setting, each through the store's own
// functions, and once a write has returned (committed) prints one line for it on standard output:
//   download <id>
//   links <url prefix of the package's links>
//   setting <key> <value>
// Usage: ovik_test_store_writer <store file> <run number>. The run number keeps names and
// setting values of successive runs apart (values grow from run to run).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "store/downloads.hpp"
#include "store/grabber.hpp"
#include "store/open.hpp"
#include "store/packages.hpp"
#include "store/settings.hpp"

namespace {

// One line, written whole with one call, so the reader never sees half an acknowledgement.
void acknowledge(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    std::_Exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path file = argv[1];
  const long run = std::strtol(argv[2], nullptr, 10);
  auto opened = ovik::open_database(file, file.parent_path());
  if (!opened) return 1;
  ovik::Db& db = **opened;

  // Bounded, should the test never come to kill it.
  for (long seq = 0; seq < 100000; ++seq) {
    const std::string name = fmt::format("r{}-{}", run, seq);
    switch (seq % 3) {
      case 0: {
        ovik::NewDownloadRow row;
        row.id = ovik::new_id();
        row.url = fmt::format("https://files.test/{}.bin", name);
        row.file_name = name + ".bin";
        row.save_dir = file.parent_path().string();
        row.status = ovik::DownloadStatus::Paused;
        if (!ovik::insert_download(db, row)) return 1;
        acknowledge("download " + row.id);
        break;
      }
      case 1: {
        const std::string prefix = fmt::format("https://links.test/{}/", name);
        std::vector<ovik::NewGrabbedLink> links(3);
        for (size_t i = 0; i < links.size(); ++i) {
          links[i].url = prefix + std::to_string(i);
          links[i].name = std::to_string(i);
          links[i].sort_order = static_cast<int64_t>(i);
        }
        ovik::NewPackage package;
        package.name = name;
        package.save_dir = file.parent_path().string();
        if (!ovik::create_package_with_links(db, package, std::move(links))) return 1;
        acknowledge("links " + prefix);
        break;
      }
      default: {
        const std::string key = fmt::format("crash.key{}", seq % 4);
        const long value = run * 1000000 + seq;
        if (!ovik::set_setting(db, key, std::to_string(value))) return 1;
        acknowledge(fmt::format("setting {} {}", key, value));
      }
    }
  }
  return 0;
}
