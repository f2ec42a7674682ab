// Extracts one archive with OVIK's readers into a fresh folder, as the extraction job does for
// one attempt (no move into place). Driven by bench/scripts/extract_bench.sh beside bsdtar and 7zz.
//
//     bench_extract <archive> <output folder>     (the folder must not exist)
#include <cstdio>
#include <filesystem>
#include <string>

#include "archive/detect.hpp"
#include "archive/entry_paths.hpp"
#include "archive/readers.hpp"

int main(int argc, char** argv) {
  using namespace ovik;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s archive output-folder\n", argv[0]);
    return 2;
  }
  const fs::path archive = argv[1];
  const fs::path out = argv[2];
  fs::create_directories(out);
  auto sets = detect_archive_sets({archive});
  if (sets.empty()) return 2;
  auto ctx = ExtractContext::open(out, std::nullopt, UINT64_MAX, {}, steady_clock());
  if (!ctx) return 1;
  Extracted<void> r;
  switch (sets.front().kind) {
    case ArchiveKind::Zip:
      r = extract_zip(**ctx, {archive}, false);
      break;
    case ArchiveKind::TarXz:
      r = extract_tar(**ctx, {archive}, TarStream::Xz);
      break;
    case ArchiveKind::TarGz:
      r = extract_tar(**ctx, {archive}, TarStream::Gzip);
      break;
    case ArchiveKind::Tar:
      r = extract_tar(**ctx, {archive}, TarStream::Plain);
      break;
    case ArchiveKind::SevenZip:
      r = extract_sevenz(**ctx, {archive}, false, "7zz");
      break;
    default:
      return 2;
  }
  if (!r) {
    std::fprintf(stderr, "failed: %s\n", std::string(extract_error_code(r.error())).c_str());
    return 1;
  }
  return 0;
}
