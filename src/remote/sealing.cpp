// Session keys and sealed boxes (HKDF-SHA256, AES-256-GCM, X25519) with OpenSSL.
#include "remote/sealing.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <memory>

#include "core/json_reader.hpp"
#include "remote/protocol.hpp"

namespace ovik::remote {

namespace {

// A sealed text is the ciphertext followed by this many tag bytes, so it is 16 bytes longer than
// the clear text: 5 bytes become 21, and an empty text becomes the bare tag.
constexpr size_t kTag = 16;

// Gives a different nonce for each n, and the same one for the same n. GCM loses both secrecy and
// authenticity when a key seals two texts under one nonce, so no key may ever see a counter value
// twice.
std::array<uint8_t, 12> nonce_of(uint64_t n) {
  std::array<uint8_t, 12> nonce{};
  // The highest byte goes first: n = 258 puts 1 in byte 10 and 2 in byte 11, and leaves the rest
  // zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The label is authenticated but not part of the output, so gcm_open must be given the same label,
// key and n or the tag does not match.
std::string gcm_seal(const Key32& key, uint64_t n, std::string_view label, std::string_view clear) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto nonce = nonce_of(n);
  std::string out(clear.size() + kTag, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order is fixed by GCM: key and nonce, then the label (a null output marks it as associated
  // data), then the text, then the tag. The final call overwrites len, so the tag's place is taken
  // from clear.size().
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + clear.size()) == 1;
  if (!ok) std::abort();  // sealing in memory does not fail for our sizes
  return out;
}

// Gives clear text only once the tag has verified. A wrong key, counter or label and a changed
// byte all end in the same nullopt, so callers cannot tell them apart.
std::optional<std::string> gcm_open(const Key32& key, uint64_t n, std::string_view label,
                                    std::span<const uint8_t> sealed) {
  // Without this check the subtraction below would wrap around for short input. Exactly 16 bytes
  // is allowed: it is a sealed empty text.
  if (sealed.size() < kTag) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto nonce = nonce_of(n);
  size_t body = sealed.size() - kTag;
  std::string out(body, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::array<uint8_t, kTag> tag{};
  std::copy(sealed.begin() + body, sealed.end(), tag.begin());
  // The tag has to be set before the final call, because that call does the comparison.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &len, sealed.data(), static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) == 1;
  if (!ok) {
    // The update step writes decrypted bytes before the tag is checked, so out may hold unverified
    // clear text here.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Turns the extracted key into one output key bound to info: the same prk with another info gives
// an unrelated key.
void hkdf_expand(std::span<const uint8_t> prk, std::string_view info, Key32& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // OSSL_PARAM stores addresses, not values, so mode, prk and info must all stay alive until the
  // derive call returns. The const_casts below only satisfy its non-const pointers; the inputs are
  // read, not written.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()),
                                        prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = kctx && EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  // Both free functions accept null, so a failed fetch also passes through here before the abort.
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  if (!ok) std::abort();
}

// Condenses the shared secret and salt into prk, the input for hkdf_expand. The secret goes in as
// the key parameter and the salt as its own; swapping them gives other keys than the peer derives.
void hkdf_extract(std::span<const uint8_t> salt, const Key32& ikm, Key32& prk) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_end()};
  bool ok = kctx && EVP_KDF_derive(kctx, prk.data(), prk.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  if (!ok) std::abort();
}

nlohmann::json seal_text_with(const Key32& key, uint64_t& counter, std::string_view label,
                              std::string_view clear) {
  // Raised before use, so the first box carries 1. A receiver starts at 0 and wants a larger
  // number, so a box numbered 0 would be refused.
  uint64_t n = ++counter;
  std::string sealed = gcm_seal(key, n, label, clear);
  return {{"d", b64url_encode({reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()})},
          {"n", n},
          {"t", "box"}};
}

nlohmann::json seal_with(const Key32& key, uint64_t& counter, std::string_view label,
                         const nlohmann::json& message) {
  std::string clear = compact(message);
  auto box = seal_text_with(key, counter, label, clear);
  // Only the sealed form leaves this function; the serialized clear text is wiped before its
  // memory is released.
  OPENSSL_cleanse(clear.data(), clear.size());
  return box;
}

// The opening steps shared by both ends: counter check, base64url, tag, then (counter taken) JSON.
std::expected<nlohmann::json, OpenFailure> open_with(const Key32& key, uint64_t& counter,
                                                     std::string_view label,
                                                     const nlohmann::json& box) {
  auto n = box_counter(box);
  if (!n) return std::unexpected(OpenFailure::Malformed);
  // Refuses replays and late boxes but allows gaps: with counter at 5, boxes 3 and 5 fail while 6
  // and 9 go on to the tag check.
  if (*n <= counter) return std::unexpected(OpenFailure::Failed);
  // The lookup on a const object needs the key to exist; box_counter has already shown that "d" is
  // there and is a string.
  auto sealed = b64url_decode(box["d"].get_ref<const std::string&>());
  if (!sealed) return std::unexpected(OpenFailure::Failed);
  auto clear = gcm_open(key, *n, label, *sealed);
  if (!clear) return std::unexpected(OpenFailure::Failed);
  // Moved only after the tag verifies. Otherwise a forged box with a huge n would make every later
  // genuine box look stale.
  counter = *n;
  auto parsed = parse_json_bounded(*clear);
  // Wiped before the parse result is looked at, so the failure path is covered too.
  OPENSSL_cleanse(clear->data(), clear->size());
  if (!parsed) return std::unexpected(OpenFailure::Failed);
  return std::move(*parsed);
}

}  // namespace

SessionKeys::~SessionKeys() {
  wipe();
}
SessionKeys::SessionKeys(SessionKeys&& o) noexcept {
  *this = std::move(o);
}
// Moving the key arrays would merely copy them, so the source is wiped to leave one holder of the
// keys. The self check matters: without it the wipe would erase the keys just assigned.
SessionKeys& SessionKeys::operator=(SessionKeys&& o) noexcept {
  if (this == &o) return *this;
  send_counter = o.send_counter;
  recv_counter = o.recv_counter;
  to_phone = o.to_phone;
  from_phone = o.from_phone;
  o.wipe();
  return *this;
}
// Clears the keys and leaves the counters as they are. OPENSSL_cleanse is used because a plain
// memset on memory about to die may be optimized away.
void SessionKeys::wipe() {
  OPENSSL_cleanse(to_phone.data(), to_phone.size());
  OPENSSL_cleanse(from_phone.data(), from_phone.size());
}

// Both directions count from 1, so they use the same nonces; a key for each direction keeps a
// nonce from repeating under one key.
SessionKeys derive_session_keys(const Key32& shared_secret, std::span<const uint8_t> salt) {
  Key32 prk{};
  hkdf_extract(salt, shared_secret, prk);
  SessionKeys keys;
  hkdf_expand(prk, kInfoPhoneToDesktop, keys.from_phone);
  hkdf_expand(prk, kInfoDesktopToPhone, keys.to_phone);
  OPENSSL_cleanse(prk.data(), prk.size());
  return keys;
}

nlohmann::json seal_message(SessionKeys& keys, const nlohmann::json& message) {
  return seal_with(keys.to_phone, keys.send_counter, kLabelDesktopToPhone, message);
}

std::optional<uint64_t> box_counter(const nlohmann::json& box) {
  if (!box.is_object()) return std::nullopt;
  auto n = box.find("n");
  auto d = box.find("d");
  if (n == box.end() || d == box.end() || !d->is_string()) return std::nullopt;
  // Tested before the signed case, so values above the signed 64-bit range are kept whole.
  if (n->is_number_unsigned()) return n->get<uint64_t>();
  // A number set from a signed int in code is stored as signed: 7 is accepted here, -1 is not. A
  // float such as 1.0 fails both tests.
  if (n->is_number_integer() && n->get<int64_t>() >= 0)
    return static_cast<uint64_t>(n->get<int64_t>());
  return std::nullopt;
}

std::expected<nlohmann::json, OpenFailure> open_box(SessionKeys& keys, const nlohmann::json& box) {
  return open_with(keys.from_phone, keys.recv_counter, kLabelPhoneToDesktop, box);
}

// The phone end needs a SessionKeys object of its own. Sharing the desktop's would mix the
// counters of both directions: opening box 2 of one would make box 1 of the other stale.
nlohmann::json seal_as_phone(SessionKeys& keys, const nlohmann::json& message) {
  return seal_with(keys.from_phone, keys.send_counter, kLabelPhoneToDesktop, message);
}

nlohmann::json seal_text_as_phone(SessionKeys& keys, std::string_view clear) {
  return seal_text_with(keys.from_phone, keys.send_counter, kLabelPhoneToDesktop, clear);
}

// Folds both OpenFailure reasons into nullopt; recv_counter here follows the desktop's boxes.
std::optional<nlohmann::json> open_as_phone(SessionKeys& keys, const nlohmann::json& box) {
  auto r = open_with(keys.to_phone, keys.recv_counter, kLabelDesktopToPhone, box);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Key32> x25519_shared(const Key32& secret, const Key32& peer_public) {
  EVP_PKEY* mine =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* theirs =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  Key32 out{};
  size_t len = out.size();
  // A null key or context stops the chain before it is used, and a result of another length than
  // Key32 counts as a failure.
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  // OpenSSL refuses an all-zero result itself; check again so the rule does not hang on that.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (!ok || any == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// An indent of -1 puts everything on one line. Equal values give equal text, which
// push_list_to_subscribers relies on to spot an unchanged list.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovik::remote
