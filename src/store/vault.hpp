// The secrets vault: seals user secrets (passwords, cookies, remote keys) with AES-256-GCM under
// one 256-bit data key that never enters the store. The key comes from DOWNLOADER_DATA_KEY (64
// hex digits, for tests and special set-ups) or else from the user's credential store, entry
// (service, "data-key"), the service being DOWNLOADER_KEYCHAIN_SERVICE or the application id.
// The vault knows nothing of what it seals; callers decide where the bytes go. Safe from any
// thread; it never takes the store lock. Every failure is AppError::other with a fixed sentence.
//
// Sealed layout: 12-byte random nonce | ciphertext (as long as the clear text) | 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/credential_store.hpp"

namespace ovik {

using SealedSecret = std::vector<uint8_t>;
using DataKeyBytes = std::array<uint8_t, 32>;

inline constexpr std::string_view kDefaultKeychainService = "com.brunlax.desktop";
inline constexpr std::string_view kDataKeyAccount = "data-key";

// A cipher under one data key. Holds its own copy of the key, wiped when it goes.
class DataCipher {
 public:
  explicit DataCipher(const DataKeyBytes& key) : key_(key) {}
  ~DataCipher();
  DataCipher(const DataCipher&) = delete;
  DataCipher& operator=(const DataCipher&) = delete;
  DataCipher(DataCipher&& o) noexcept;
  DataCipher& operator=(DataCipher&&) = delete;

  // nonce | ciphertext | tag; fails with "encryption failed".
  Result<SealedSecret> seal(std::span<const uint8_t, 12> nonce, std::string_view clear) const;
  // The clear bytes of nonce | ciphertext | tag; nullopt when the tag does not verify.
  std::optional<std::string> open(std::span<const uint8_t> sealed) const;

 private:
  DataKeyBytes key_;
};

// Seals the UTF-8 text `clear`; the result is 28 bytes longer.
Result<SealedSecret> seal_secret(std::string_view clear);
// Opens what seal_secret made: "stored secret is damaged" for 12 bytes or fewer or clear bytes
// that are not UTF-8; "A stored secret can't be read (the keychain key changed)." when the tag
// does not verify (another key, a changed byte, too short for a tag).
Result<std::string> unseal_secret(std::span<const uint8_t> sealed);
// The cipher under the process's data key, obtaining the key on first use. The key is kept for
// the process once obtained; a failure is not kept, the next call tries again.
Result<DataCipher> data_key();

// Takes DOWNLOADER_DATA_KEY out of the process environment, once, so that no program the
// process starts (the web view's processes, 7zz, what the opener starts) inherits the key; the
// vault reads the key as taken from then on. The program calls it first thing in main, before
// any other thread runs (changing the environment is not safe beside threads that read it).
void take_data_key_from_environment();
// The variable as it was taken, for the one program that needs it again: this program started
// in place of itself (an installed update). Nothing when it was not set or never taken.
std::optional<std::string> taken_data_key_text();

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
// Decodes canonical standard base64 only (padding present, no stray bits, no white space).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

namespace detail {
// Where the key comes from, without the process-wide cache. `env_key` is DOWNLOADER_DATA_KEY
// (nullopt when unset or not Unicode); `store` and `service` address the credential entry. A new
// key is made and saved only when the entry is absent or holds no 32-byte base64 key; an entry
// that cannot be read is a failure, so secrets sealed under the stored key are never orphaned.
Result<DataKeyBytes> obtain_data_key(const std::optional<std::string>& env_key,
                                     platform::CredentialStore& store, std::string_view service);
}  // namespace detail

}  // namespace ovik
