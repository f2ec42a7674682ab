// Packing the built front end into the program, at build time: every file of the build folder
// compressed as one brotli stream under its path, and the policy hash of every script file.
// Used by the build's embedding tool and by tests that need a small table of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "core/error.hpp"

namespace ovik::app {

struct PackedFile {
  std::string key;                  // "/index.html", "/assets/x.js"
  std::vector<uint8_t> compressed;  // brotli stream
};

struct PackedAssets {
  std::vector<PackedFile> files;           // sorted by key
  std::vector<std::string> script_hashes;  // sorted, one per .js/.mjs file

  // A view for serving; valid while this object lives and is not changed.
  struct View {
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> hashes;
    EmbeddedAssets assets() const { return {entries, hashes}; }
  };
  View view() const;
};

// "'sha256-" + base64 of the SHA-256 of the bytes + "'".
std::string script_hash(std::string_view bytes);

std::vector<uint8_t> brotli_compress(std::string_view bytes);

bool is_script_key(std::string_view key);

// Packs files given in memory (key and plain bytes).
PackedAssets pack_assets(const std::vector<std::pair<std::string, std::string>>& files);

// Packs every regular file below `dir`; keys are "/" + the path relative to `dir`.
Result<PackedAssets> pack_folder(const std::filesystem::path& dir);

}  // namespace ovik::app
