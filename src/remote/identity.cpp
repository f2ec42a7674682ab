// The desktop's relay identity in the settings, and the relay base address.
#include "remote/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/unicode.hpp"
#include "core/url.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"

namespace ovik::remote {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, including '=', so padded text is refused by the
// decoder.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The three decoding steps of a sealed setting: base64url -> vault -> base64url.
std::optional<std::vector<uint8_t>> open_sealed_setting(Db& db, std::string_view key) {
  // A missing setting and a failure in any later step look the same to the caller: no value.
  auto stored = setting_string(db, key);
  if (!stored) return std::nullopt;
  auto sealed = b64url_decode(*stored);
  if (!sealed) return std::nullopt;
  auto clear = unseal_secret(*sealed);
  if (!clear) return std::nullopt;
  auto bytes = b64url_decode(*clear);
  // Wipes the intermediate text. The returned bytes are still secret, and load_remote_identity
  // wipes them after use.
  OPENSSL_cleanse(clear->data(), clear->size());
  return bytes;
}

// The vault seals text, so the bytes are encoded once before sealing, and the sealed result is
// encoded again to fit a JSON string. The clear text is wiped before the result is checked, so the
// error path leaves none behind.
Status store_sealed_setting(Db& db, std::string_view key, std::span<const uint8_t> bytes) {
  std::string clear = b64url_encode(bytes);
  auto sealed = seal_secret(clear);
  OPENSSL_cleanse(clear.data(), clear.size());
  if (!sealed) return fail(sealed.error());
  return set_setting(db, key, nlohmann::json(b64url_encode(*sealed)).dump());
}

}  // namespace

// Also covers the early error returns of load_remote_identity, where the key may already be filled
// in.
RemoteIdentity::~RemoteIdentity() {
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
}

// Either fills the whole span or ends the process, so callers have no result to check.
void secure_random(std::span<uint8_t> out) {
  // The system source is not expected to fail; if it ever does, there is no safe fallback.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::string b64url_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 16 bytes give 22 characters and 32 bytes give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte gives two characters and two give three, with the unused low bits zero. The
  // single byte 0xff becomes 63 and 48, which is "_w".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The strict reverse of b64url_encode: "_w" gives 0xff, while "_x" is refused because its four
// left-over bits are 0001.
std::optional<std::vector<uint8_t>> b64url_decode(std::string_view text) {
  // A single character beyond a group of four holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of the unsigned accumulator harmlessly: at most 12 are still
    // needed at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero: only one text decodes to given bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Key32 x25519_public(const Key32& secret) {
  Key32 pub{};
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  // Goes in as the size of the buffer and comes back as the number of bytes written.
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
    std::abort();  // cannot happen for a 32-byte secret
  EVP_PKEY_free(key);
  return pub;
}

// Loads the key, the token and the room one by one and creates whichever is absent. A new value is
// stored before the identity is returned, and a failed write is an error, so no identity is handed
// out that the next start would not find again.
Result<RemoteIdentity> load_remote_identity(Db& db) {
  RemoteIdentity id;
  // Key.
  if (auto key = open_sealed_setting(db, "remote_key_enc")) {
    // The outcome is kept in a flag so that the decoded copy is wiped before either way out.
    bool ok = key->size() == id.secret_key.size();
    if (ok) std::copy(key->begin(), key->end(), id.secret_key.begin());
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return fail(AppError::other("The remote key is damaged."));
  } else {
    secure_random(id.secret_key);
    if (auto st = store_sealed_setting(db, "remote_key_enc", id.secret_key); !st)
      return fail(st.error());
  }
  // Token: any length read back is accepted.
  std::vector<uint8_t> token;
  if (auto t = open_sealed_setting(db, "remote_token_enc")) {
    token = std::move(*t);
  } else {
    token.resize(32);
    secure_random(token);
    if (auto st = store_sealed_setting(db, "remote_token_enc", token); !st) return fail(st.error());
  }
  // The identity holds the token as text, ready for the room address, so the raw bytes can be
  // wiped.
  id.token = b64url_encode(token);
  OPENSSL_cleanse(token.data(), token.size());
  // Room: kept as it stands when long enough.
  auto room = setting_string(db, "remote_room");
  // 22 characters is the length of 16 encoded bytes, the size of a fresh room. A shorter stored
  // room is replaced.
  if (room && room->size() >= 22) {
    id.room = *room;
  } else {
    std::array<uint8_t, 16> raw{};
    secure_random(raw);
    id.room = b64url_encode(raw);
    if (auto st = set_setting(db, "remote_room", nlohmann::json(id.room).dump()); !st)
      return fail(st.error());
  }
  // Derived on each load and not stored, so it cannot disagree with the secret key.
  id.public_key = x25519_public(id.secret_key);
  return id;
}

const std::string_view kBuiltInRelayUrl = OVIK_DEFAULT_RELAY_URL;

std::optional<std::string> relay_url_from(const std::optional<std::string>& env_value,
                                          std::string_view built_in) {
  // A given environment value replaces the built-in address completely: if it turns out unusable,
  // the result is empty and the built-in one is not tried.
  std::string text = env_value ? *env_value : std::string(built_in);
  auto url = parse_url(text);
  if (!url || !url->host) return std::nullopt;
  // A build without a relay of its own carries a placeholder address.
  if (!env_value && is_reserved_example_host(*url->host)) return std::nullopt;
  // Plain http is accepted only for the local machine; every other host needs https.
  bool ok = url->scheme == "https" ||
            (url->scheme == "http" &&
             (*url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]"));
  if (!ok) return std::nullopt;
  // Trailing slashes go because room_address appends a path that starts with one.
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> relay_url() {
  const char* env = std::getenv("DOWNLOADER_RELAY_URL");
  // A value that is not UTF-8 counts as unset, so the built-in address applies.
  if (env && !is_valid_utf8(env)) env = nullptr;
  return relay_url_from(env ? std::optional<std::string>(env) : std::nullopt);
}

std::string room_address(std::string_view base, const RemoteIdentity& id) {
  std::string ws(base);
  // Only the first "http" is replaced, which is the scheme. The "s" of "https" stays behind it, so
  // "https" becomes "wss" and "http" becomes "ws".
  if (auto at = ws.find("http"); at != std::string::npos) ws.replace(at, 4, "ws");
  // Room and token need no escaping when they come from b64url_encode, whose alphabet is URL-safe.
  // The result contains the token and must be kept as confidential as the token itself.
  return ws + "/room/" + id.room + "?role=desktop&token=" + id.token;
}

}  // namespace ovik::remote
