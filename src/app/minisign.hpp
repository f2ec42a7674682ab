// Signature checks in minisign's format: a public key file and a signature file, both text.
// Only the pre-hashed form is accepted ("ED": Ed25519 over the BLAKE2b-512 hash of the bytes),
// the signature's key id must be the key's, and the trusted comment is checked by its global
// signature, so a signature file cannot be edited without the check failing. Pure: never touches
// the disk or the network; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ovik::app {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The signature file's trusted comment once everything held; the failure's text names what did
// not ("the signature doesn't match the update").
using SignatureCheck = std::expected<std::string, std::string>;

// A public key file ("untrusted comment: ...\n<base64 line>\n"), or its base64 line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file);

// The same, given as standard base64 of the whole key file (how the configuration keeps it).
std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view encoded);

// Checks `data` against the signature file `signature_file` (its text, four lines) and `key`;
// the trusted comment it returns is covered by the signature too.
SignatureCheck verify_minisign(const MinisignKey& key, std::string_view signature_file,
                               std::string_view data);

using MinisignHash = std::array<uint8_t, 64>;

// The hash that a hashed signature covers (BLAKE2b-512), fed piece by piece, so bytes of any
// length are checked without holding them. Not copyable; one thread at a time.
class MinisignHasher {
 public:
  MinisignHasher();
  ~MinisignHasher();
  MinisignHasher(const MinisignHasher&) = delete;
  MinisignHasher& operator=(const MinisignHasher&) = delete;
  // False once hashing has failed; later calls then fail too.
  bool update(std::string_view piece);
  std::expected<MinisignHash, std::string> finish();

 private:
  struct Ctx;
  Ctx* ctx_;
  bool ok_;
};

// verify_minisign for bytes known by their hash (from MinisignHasher).
SignatureCheck verify_minisign_hash(const MinisignKey& key, std::string_view signature_file,
                                    const MinisignHash& hash);

}  // namespace ovik::app
