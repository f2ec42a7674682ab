/*
 * Seals and opens secrets with AES-256-GCM and finds or creates the single key they share.
 * seal_secret and unseal_secret ask data_key for a DataCipher, then let it do the encryption or
 * decryption. The key is looked up once, from the environment or the credential store, and cached
 * in a KeyState behind one mutex; after that, changes to either source have no effect on this
 * process. The base64 helpers turn the key into credential text and back.
 */
#include "store/vault.hpp"

#include <stdlib.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/lock_rank.hpp"
#include "core/unicode.hpp"
#include "platform/desktop.hpp"

namespace ovik {

namespace {

// GCM's default nonce length, so neither seal nor open has to set one on the context.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

constexpr std::string_view kDamaged = "stored secret is damaged";
constexpr std::string_view kKeyChanged =
    "A stored secret can't be read (the keychain key changed).";
constexpr std::string_view kBadEnvKey = "DOWNLOADER_DATA_KEY must be 64 hex characters";

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "the random generator failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // ERR_get_error took only the oldest error; the rest are dropped so they can't turn up in a
  // later message.
  ERR_clear_error();
  return buf;
}

Status random_bytes(std::span<uint8_t> out) {
  // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail(AppError::other(fmt::format("No secure random source: {}", openssl_error_text())));
  return {};
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<DataKeyBytes> key_from_hex(std::string_view hex) {
  DataKeyBytes key{};
  // Exactly 64 digits for 32 bytes, which also keeps both indexes below in range.
  if (hex.size() != 2 * key.size()) return std::nullopt;
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds before the or: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' isn't in the alphabet, so padding in a wrong place comes back as -1 and makes base64_decode
// fail.
int base64_value(char c) {
  auto i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: a 32-byte key takes 34 / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // Up to three bytes fill 24 bits from the top, read back as four 6-bit indexes. The single
    // byte 0x4D gives 19, 16 and two pads: "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (n > 1) v |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Whole groups only, so text[i + 3] is always in range; empty text decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded: "TWE=" counts 1, "TQ==" counts 2. In "TQ=A" the count is
    // 0 and the '=' is then refused as a digit.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=') : 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padded places count as zero bits. "TQ==" yields 0x4D0000 and one byte, while "TR==" yields
      // 0x4D1000, whose leftover 0x1000 is refused below.
      const int d = j >= 4 - pad ? 0 : base64_value(text[i + j]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Canonical form: the bits that padding leaves over are zero.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

DataCipher::~DataCipher() {
  // A plain memset on an object about to die could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Moving an array copies it, so the source's key is wiped here and the source must not seal or
// open afterwards.
DataCipher::DataCipher(DataCipher&& o) noexcept : key_(o.key_) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

// The caller must never pass the same nonce twice under one key: GCM loses both secrecy and
// integrity when a nonce repeats.
Result<SealedSecret> DataCipher::seal(std::span<const uint8_t, 12> nonce,
                                      std::string_view clear) const {
  const auto failed = [] { return fail(AppError::other("encryption failed")); };
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  // Sized once for all three parts: 5 clear bytes make 33, with the ciphertext at offset 12 and
  // the tag at 17.
  SealedSecret out(kNonceLen + clear.size() + kTagLen);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // The order matters: the tag exists only after the final step. GCM ciphertext is as long as its
  // input, so the final step adds no bytes.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                        reinterpret_cast<const uint8_t*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          out.data() + kNonceLen + clear.size()) != 1)
    return failed();
  return out;
}

std::optional<std::string> DataCipher::open(std::span<const uint8_t> sealed) const {
  // Keeps the unsigned subtraction below from wrapping; exactly 28 bytes leaves n at 0.
  if (sealed.size() < kNonceLen + kTagLen) return std::nullopt;
  const size_t n = sealed.size() - kNonceLen - kTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string clear(n, '\0');
  auto* clear_bytes = reinterpret_cast<uint8_t*>(clear.data());
  // GCM's tag control takes a non-const buffer but only reads it.
  std::array<uint8_t, kTagLen> tag;
  std::copy(sealed.end() - kTagLen, sealed.end(), tag.begin());
  int len = 0;
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // the decrypted bytes are unverified.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), clear_bytes, &len, sealed.data() + kNonceLen,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), clear_bytes + len, &len) != 1) {
    // Unverified text must not reach the caller or linger in memory.
    OPENSSL_cleanse(clear.data(), clear.size());
    return std::nullopt;
  }
  return clear;
}

namespace detail {

Result<DataKeyBytes> obtain_data_key(const std::optional<std::string>& env_key,
                                     platform::CredentialStore& store, std::string_view service) {
  // A key in the environment wins and the credential store isn't touched. A malformed one is an
  // error, not a reason to fall back to the stored key.
  if (env_key) {
    auto key = key_from_hex(*env_key);
    if (!key) return fail(AppError::other(std::string(kBadEnvKey)));
    return *key;
  }
  auto entry = store.read(service, kDataKeyAccount);
  if (!entry)
    return fail(AppError::other(
        fmt::format("Can't reach the system keychain: {}", entry.error().message())));
  // The outer result says whether the store answered, the inner optional whether the entry exists.
  // Only a store that answered may lead to a new key.
  if (*entry) {
    // base64_decode refuses white space, so any around the entry is trimmed first.
    auto bytes = base64_decode(trim_unicode_space(**entry));
    OPENSSL_cleanse((*entry)->data(), (*entry)->size());
    if (bytes && bytes->size() == DataKeyBytes{}.size()) {
      DataKeyBytes key;
      std::copy(bytes->begin(), bytes->end(), key.begin());
      OPENSSL_cleanse(bytes->data(), bytes->size());
      return key;
    }
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  // Absent, or not a key at all: nothing sealed under it can be opened, so a new one is safe.
  DataKeyBytes key;
  if (auto r = random_bytes(key); !r) return fail(r.error());
  std::string text = base64_encode(key);
  // Saved before it is returned, so nothing gets sealed under a key that a later start couldn't
  // find.
  auto saved = store.write(service, kDataKeyAccount, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!saved) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(AppError::other(fmt::format("Couldn't save the data key in the system keychain: {}",
                                            saved.error().message())));
  }
  return key;
}

}  // namespace detail

namespace {

constexpr const char* kDataKeyVariable = "DOWNLOADER_DATA_KEY";

// The process's data key and where it comes from. Obtaining runs under the lock so that two
// threads never both make and save a new key: the loser's key would overwrite the stored one
// while the winner's stays in use.
struct KeyState {
  LeafMutex mu;
  // Set on the first success and not replaced afterwards.
  std::optional<DataKeyBytes> kept;
  bool taken = false;  // the variable was taken out of the environment
  // Meaningful only once taken is true; empty then means the variable wasn't set.
  std::optional<std::string> taken_text;
};

KeyState& key_state() {
  static KeyState state;
  return state;
}

// DOWNLOADER_DATA_KEY as taken, or from the environment when it never was. Under the lock.
std::optional<std::string> environment_key(const KeyState& state) {
  // Even an empty result stands once taken, since the variable is no longer in the environment.
  if (state.taken) return state.taken_text;
  return platform::process_env(kDataKeyVariable);
}

}  // namespace

void take_data_key_from_environment() {
  KeyState& state = key_state();
  std::lock_guard lock(state.mu);
  // A second run would find the variable gone and overwrite the taken text with nothing.
  if (state.taken) return;
  state.taken = true;
  state.taken_text = platform::process_env(kDataKeyVariable);
  if (!state.taken_text) return;
  // unsetenv only drops the entry: the text stays in the environment block the process started
  // with, which no child gets.
  ::unsetenv(kDataKeyVariable);
}

std::optional<std::string> taken_data_key_text() {
  KeyState& state = key_state();
  std::lock_guard lock(state.mu);
  // Doesn't look at the live environment: before the take, the answer is nothing even if the
  // variable is set.
  return state.taken ? state.taken_text : std::nullopt;
}

Result<DataCipher> data_key() {
  KeyState& state = key_state();
  std::lock_guard lock(state.mu);
  auto& kept = state.kept;
  if (!kept) {
    std::optional<std::string> env = environment_key(state);
    // A value that isn't UTF-8 counts as unset, so the key then comes from the credential store.
    if (env && !is_valid_utf8(*env)) env.reset();
    const std::string service = platform::process_env("DOWNLOADER_KEYCHAIN_SERVICE")
                                    .value_or(std::string(kDefaultKeychainService));
    auto key = detail::obtain_data_key(env, platform::system_credential_store(), service);
    // Wipes only this call's copy; taken_text stays for taken_data_key_text.
    if (env) OPENSSL_cleanse(env->data(), env->size());
    if (!key) return fail(key.error());
    kept = *key;
    OPENSSL_cleanse(key->data(), key->size());
  }
  // The cipher gets its own copy of the key, so callers can use it after the lock is released.
  return DataCipher(*kept);
}

Result<SealedSecret> seal_secret(std::string_view clear) {
  // A fresh random nonce for each seal, so equal texts give different sealed bytes.
  std::array<uint8_t, kNonceLen> nonce;
  if (auto r = random_bytes(nonce); !r) return fail(r.error());
  auto cipher = data_key();
  if (!cipher) return fail(cipher.error());
  return cipher->seal(nonce, clear);
}

Result<std::string> unseal_secret(std::span<const uint8_t> sealed) {
  // From 13 to 27 bytes the input passes here but is too short for open, and so reports the
  // changed key instead.
  if (sealed.size() <= kNonceLen) return fail(AppError::other(std::string(kDamaged)));
  auto cipher = data_key();
  if (!cipher) return fail(cipher.error());
  auto clear = cipher->open(sealed);
  if (!clear) return fail(AppError::other(std::string(kKeyChanged)));
  if (!is_valid_utf8(*clear)) {
    // The tag verified, yet the text is refused, so the clear bytes are wiped first.
    OPENSSL_cleanse(clear->data(), clear->size());
    return fail(AppError::other(std::string(kDamaged)));
  }
  return std::move(*clear);
}

}  // namespace ovik
