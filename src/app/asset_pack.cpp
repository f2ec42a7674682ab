/*
 * Turns a folder of built files, or files given in memory, into brotli streams sorted by key and a
 * sorted list of script hashes. pack_folder reads each file into a key and its bytes, then hands
 * them all to pack_assets, which compresses every one and hashes the scripts. view() lends the
 * result out in the form the asset lookup reads.
 */
#include "app/asset_pack.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ovik::app {

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Base64 turns each 3 bytes, or part of 3, into 4 characters: 32 digest bytes make 11 groups, so
  // 44 characters plus the NUL that EVP_EncodeBlock writes. n is 44 and leaves the NUL out.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::vector<uint8_t> brotli_compress(std::string_view bytes) {
  size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::vector<uint8_t> out(out_size);
  // Quality 11 is slow on the larger source maps; 9 loses a few percent and packs in seconds.
  int quality = bytes.size() > (512u << 10) ? 9 : BROTLI_MAX_QUALITY;
  // out_size goes in as the room in the buffer and comes back as the length written, which the
  // resize below relies on.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &out_size, out.data()))
    std::abort();  // only when out is too small, which MaxCompressedSize rules out
  out.resize(out_size);
  return out;
}

bool is_script_key(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

PackedAssets pack_assets(const std::vector<std::pair<std::string, std::string>>& files) {
  PackedAssets out;
  for (const auto& [key, bytes] : files) {
    out.files.push_back({key, brotli_compress(bytes)});
    // Hashed from the plain bytes, not the brotli stream, because the browser compares the hash
    // with the script text it receives.
    if (is_script_key(key)) out.script_hashes.push_back(script_hash(bytes));
  }
  // find_asset does a binary search, so this order must match its plain string comparison of keys.
  std::sort(out.files.begin(), out.files.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });
  std::sort(out.script_hashes.begin(), out.script_hashes.end());
  return out;
}

PackedAssets::View PackedAssets::view() const {
  View v;
  // Only pointers and lengths are copied; the bytes stay in this object's vectors.
  for (const auto& f : files)
    v.entries.push_back({f.key, f.compressed.data(), f.compressed.size()});
  for (const auto& h : script_hashes) v.hashes.push_back(h);
  return v;
}

Result<PackedAssets> pack_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail(AppError::io("can't read " + it->path().string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // generic_string gives forward slashes on every platform: for dir "dist", the file
    // "dist/assets/x.js" gets the key "/assets/x.js".
    files.emplace_back("/" + fs::relative(it->path(), dir).generic_string(), std::move(bytes));
  }
  // A failed open or step also ends the loop, so this check keeps a half-read folder from being
  // packed.
  if (ec) return fail(app_error_from_io(ec.value()));
  return pack_assets(files);
}

}  // namespace ovik::app
