// Puts one package of paused downloads into a store before the application opens it: the
// window has no way yet to make a package of several links by itself (that is the link
// grabber's), and the end-to-end archive run needs one.
//
//     e2e_seed_package <store file> <download root> <package folder> <url> <file name> ...
//
// Prints the download ids, one per line; exits 1 with the reason on failure.
#include <cstdio>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "store/downloads.hpp"
#include "store/open.hpp"
#include "store/packages.hpp"

int main(int argc, char** argv) {
  using namespace ovik;
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr, "usage: %s store root folder url name [url name ...]\n", argv[0]);
    return 1;
  }
  auto db = open_database(argv[1], argv[2]);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  std::vector<NewDownloadRow> rows;
  for (int i = 4; i + 1 < argc; i += 2) {
    NewDownloadRow r;
    r.id = new_id();
    r.url = argv[i];
    r.file_name = argv[i + 1];
    r.save_dir = argv[3];
    r.sort_order = static_cast<int64_t>(rows.size());
    rows.push_back(r);
  }
  auto pkg =
      create_package_with_downloads(**db,
                                    NewPackage{"Archive set", argv[3], PackageStage::Downloads,
                                               LinkSource::Manual, std::nullopt, true},
                                    rows);
  if (!pkg) {
    std::fprintf(stderr, "package: %s\n", pkg.error().message().c_str());
    return 1;
  }
  for (const auto& r : rows) std::printf("%s\n", r.id.c_str());
  return 0;
}
