/*
 * Reads minisign's key and signature files and checks them with OpenSSL. The texts are split into
 * lines and their base64 is decoded into records of fixed size, whose lengths are checked before
 * bytes are picked out by offset. verify_minisign hashes its data and passes the hash to
 * verify_minisign_hash, which a caller with its own MinisignHasher uses directly. The checks go
 * from form to key id to hash to trusted comment, and the first that fails gives the error.
 */
#include "app/minisign.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "store/vault.hpp"

namespace ovik::app {

namespace {

// Dropping the carriage return lets files with CRLF line ends parse like those with plain line
// feeds.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// The lines of a small text file, the last line feed optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so they are valid only as long as its bytes are.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(trim_line_end(text.substr(0, nl)));
    // Without this break npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `sig` must point to 64 readable bytes; the callers check the decoded lengths first.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg,
                    size_t msg_len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // A mismatch gives 0 and other errors may give a negative value, so only 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, msg_len) == 1;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file) {
  auto lines = lines_of(key_file);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return std::unexpected("the public key isn't a minisign key");
  }
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key. The size is tested before the
  // bytes are indexed.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the public key isn't a minisign key");
  MinisignKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view encoded) {
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == ' '))
    encoded.remove_suffix(1);
  // An empty setting gets its own message, apart from that of a malformed key.
  if (encoded.empty()) return std::unexpected("no public key is set up for updates");
  auto text = base64_decode(encoded);
  if (!text) return std::unexpected("the public key isn't a minisign key");
  return parse_minisign_key(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

struct MinisignHasher::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

MinisignHasher::MinisignHasher() : ctx_(new Ctx) {
  // A failed allocation or start is kept in ok_ and comes out as an error from finish().
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr) == 1;
}

MinisignHasher::~MinisignHasher() {
  delete ctx_;
}

bool MinisignHasher::update(std::string_view piece) {
  // Once ok_ is false the context isn't touched again, which also keeps a null one from being
  // used.
  ok_ = ok_ && EVP_DigestUpdate(ctx_->md, piece.data(), piece.size()) == 1;
  return ok_;
}

std::expected<MinisignHash, std::string> MinisignHasher::finish() {
  MinisignHash out{};
  unsigned int len = 0;
  // Finalising uses up the context, so finish() comes once, after the last update().
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_->md, out.data(), &len) == 1 && len == out.size();
  if (!ok_) return std::unexpected("the update couldn't be hashed");
  return out;
}

SignatureCheck verify_minisign(const MinisignKey& key, std::string_view signature_file,
                               std::string_view data) {
  MinisignHasher hasher;
  // The result can be ignored here: a failure stays in ok_ and finish() reports it.
  hasher.update(data);
  auto hash = hasher.finish();
  if (!hash) return std::unexpected(hash.error());
  return verify_minisign_hash(key, signature_file, *hash);
}

SignatureCheck verify_minisign_hash(const MinisignKey& key, std::string_view signature_file,
                                    const MinisignHash& hash) {
  auto lines = lines_of(signature_file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature isn't a minisign signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // with nothing before it.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected("the signature isn't a minisign signature");
  // The legacy form signs the bytes themselves; only the hashed form is accepted.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return std::unexpected("the signature doesn't use a hashed signature");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("the update was signed with another key");

  const uint8_t* signature = sig->data() + 10;
  if (!ed25519_verify(key.public_key, signature, hash.data(), hash.size()))
    return std::unexpected("the signature doesn't match the update");

  // The global signature covers the signature and the trusted comment.
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The signed text is the 64 signature bytes, without the 10 bytes before them, then the comment
  // without its prefix: a comment of 20 bytes gives 84 bytes to check.
  std::vector<uint8_t> signed_text(signature, signature + 64);
  signed_text.insert(signed_text.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key.public_key, global->data(), signed_text.data(), signed_text.size()))
    return std::unexpected("the signature's trusted comment doesn't match");
  return std::string(comment);
}

}  // namespace ovik::app
