// The remote identity in the settings and the relay base address.
#include "remote/identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/settings.hpp"
#include "store/vault.hpp"
#include "support/temp_store.hpp"

namespace ovik::remote {
namespace {

using test::TempStore;

// Checks how load_remote_identity makes, seals and rereads the room, the token and the X25519 key,
// and how a relay address is normalized and turned into a WebSocket one. Identity tests put a
// value straight into a fresh store, load, and then compare the result and the stored text. A key
// that opens but has the wrong length is an error and stays in place, while one that can't be
// opened is replaced without a word. The base64url cases matter to both, since secrets are encoded
// before and after sealing.
std::vector<uint8_t> bytes_of(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Stores `raw` under `key` the way the identity does: base64url(seal(base64url(raw))).
void store_sealed(Db& db, std::string_view key, const std::vector<uint8_t>& raw) {
  auto sealed = seal_secret(b64url_encode(raw));
  // ASSERT leaves the function with a plain return, so this helper has to stay void.
  ASSERT_TRUE(sealed);
  // Settings hold JSON text, and dump adds the quotes that make the value a JSON string.
  ASSERT_TRUE(set_setting(db, key, nlohmann::json(b64url_encode(*sealed)).dump()));
}

// Gives the raw JSON text, quotes included, not the decoded value.
std::optional<std::string> stored(Db& db, std::string_view key) {
  return setting_json(db, key);
}

TEST(RemoteIdentity, IsMadeOnceSealedAndReadBackUnchanged) {
  TempStore store;
  auto first = load_remote_identity(*store);
  ASSERT_TRUE(first);
  // Unpadded base64url carries 6 bits a character: 16 bytes need 22 characters and 32 bytes need
  // 43.
  EXPECT_EQ(first->room.size(), 22u);
  EXPECT_EQ(first->token.size(), 43u);
  EXPECT_EQ(first->public_key, x25519_public(first->secret_key));
  const auto key_enc = stored(*store, "remote_key_enc");
  const auto token_enc = stored(*store, "remote_token_enc");
  ASSERT_TRUE(key_enc && token_enc && stored(*store, "remote_room"));
  // Sealed: neither the key nor the token appears in the store's text.
  EXPECT_EQ(key_enc->find(b64url_encode(first->secret_key)), std::string::npos);
  EXPECT_EQ(token_enc->find(first->token), std::string::npos);

  auto second = load_remote_identity(*store);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->room, first->room);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(second->secret_key, first->secret_key);
  // The sealed text is compared as well, so a load that sealed the same secret afresh into
  // different text would fail here.
  EXPECT_EQ(stored(*store, "remote_key_enc"), key_enc);
  EXPECT_EQ(stored(*store, "remote_token_enc"), token_enc);
}

TEST(RemoteIdentity, AShortRoomIsReplacedAndALongOneKeptAsItIs) {
  TempStore store;
  // One character short of the 22 a room needs.
  ASSERT_TRUE(set_setting(*store, "remote_room", "\"abcdefghijklmnopqrstu\""));  // 21
  auto id = load_remote_identity(*store);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->room.size(), 22u);
  EXPECT_NE(id->room, "abcdefghijklmnopqrstu");
  // 30 characters that aren't base64url. A room is judged by its length and never decoded.
  ASSERT_TRUE(set_setting(*store, "remote_room", "\"!! not base64, but long enough\""));
  id = load_remote_identity(*store);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->room, "!! not base64, but long enough");
}

TEST(RemoteIdentity, AKeyOfTheWrongLengthIsDamagedAndLeftAlone) {
  // One byte to either side of the 32 that a key must have. The value is sealed properly, so it
  // opens and only its length is wrong.
  for (size_t len : {31u, 33u}) {
    TempStore store;
    store_sealed(*store, "remote_key_enc", std::vector<uint8_t>(len, 7));
    const auto before = stored(*store, "remote_key_enc");
    auto id = load_remote_identity(*store);
    ASSERT_FALSE(id) << len;
    EXPECT_EQ(id.error(), AppError::other("The remote key is damaged."));
    // The damaged key must survive the failed load, not be overwritten by a new one.
    EXPECT_EQ(stored(*store, "remote_key_enc"), before);
  }
}

TEST(RemoteIdentity, UnreadableKeysAreReplacedWithoutAnError) {
  auto other_vault = [] {
    // Sealed under another data key: the vault cannot open it.
    DataCipher cipher(DataKeyBytes{9});
    std::array<uint8_t, 12> nonce{};
    return b64url_encode(*cipher.seal(nonce, b64url_encode(std::vector<uint8_t>(32, 1))));
  };
  // The three values fail at different steps: characters outside the alphabet, padding that isn't
  // allowed, and well-formed text that the vault can't open.
  for (std::string value : {std::string("not base64url!"), std::string("AAAA="), other_vault()}) {
    TempStore store;
    ASSERT_TRUE(set_setting(*store, "remote_key_enc", nlohmann::json(value).dump()));
    auto id = load_remote_identity(*store);
    ASSERT_TRUE(id) << value;
    EXPECT_NE(stored(*store, "remote_key_enc"), nlohmann::json(value).dump());
    // The second load returns the same key, so the replacement was stored and not just made up for
    // one call.
    auto again = load_remote_identity(*store);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->secret_key, id->secret_key);
  }
}

TEST(RemoteIdentity, ATokenOfAnyLengthIsTaken) {
  TempStore store;
  // Five bytes, far from the usual 32. Unlike the key, the token has no length check, and its text
  // is used as it was sealed.
  store_sealed(*store, "remote_token_enc", {1, 2, 3, 4, 5});
  auto id = load_remote_identity(*store);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->token, "AQIDBAU");
}

TEST(RemoteIdentity, PublicKeyIsX25519OfTheBasePoint) {
  // RFC 7748 section 6.1, Alice.
  auto secret = bytes_of("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // The copy has no bound of its own: the 64 hex digits above give exactly the 32 bytes that fit.
  Key32 k{};
  std::copy(secret.begin(), secret.end(), k.begin());
  auto pub = x25519_public(k);
  EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()),
            bytes_of("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

TEST(Base64Url, UnpaddedCanonicalTextOnly) {
  // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8". The last two bits are
  // filled with zeros.
  EXPECT_EQ(b64url_encode(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(b64url_decode("-_8"), (std::vector<uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(b64url_decode(""), std::vector<uint8_t>{});
  // Refused are padding, the standard alphabet's "+" and "/", spaces, a lone character that can't
  // fill a byte, and "-_9", whose spare bits aren't zero. Each byte string so has one accepted
  // spelling.
  for (std::string_view bad : {"-_8=", "+/8", "-_9", "A", "AB=C", "AQ==", "A B"})
    EXPECT_FALSE(b64url_decode(bad)) << bad;
}

// An empty env means the variable is unset, which differs from set to an empty text. An empty want
// means there is no usable relay.
struct UrlCase {
  std::optional<std::string> env;
  std::optional<std::string> want;
};

TEST(RelayUrl, KeepsHttpsAndLoopbackHttpNormalized) {
  // Scheme and host go to lower case and slashes at the end are dropped, but the path stays. Plain
  // http passes for loopback hosts only, so an address on the local network is refused.
  const UrlCase cases[] = {
      {"HTTPS://Relay.EXAMPLE.com/", "https://relay.example.com"},
      {"https://relay.example.com/a/b//", "https://relay.example.com/a/b"},
      {"http://localhost:8080/relay///", "http://localhost:8080/relay"},
      {"http://127.0.0.1:9/x/", "http://127.0.0.1:9/x"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"http://192.168.1.5/", std::nullopt},
      {"http://relay.example.com/", std::nullopt},
      {"ws://127.0.0.1/", std::nullopt},
      {"ftp://relay.example.com/", std::nullopt},
      {"", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_url_from(c.env), c.want) << c.env.value_or("(unset)");
  // Without the variable: the built-in address, reduced the same way, unless it is a
  // placeholder, as it is in this build: remote control isn't set up then.
  EXPECT_EQ(relay_url_from(std::nullopt, "HTTPS://Relay.Ovik.APP/"), "https://relay.ovik.app");
  EXPECT_EQ(relay_url_from(std::nullopt, "https://relay.example.org"), std::nullopt);
  EXPECT_EQ(relay_url_from(std::nullopt), std::nullopt);
}

TEST(RelayUrl, RoomAddressTurnsHttpIntoWs) {
  RemoteIdentity id;
  id.room = "ROOM";
  id.token = "TOKEN";
  // The path contains "http" on purpose: only the scheme at the front may be rewritten, https to
  // wss and http to ws.
  EXPECT_EQ(room_address("https://r.example/http", id),
            "wss://r.example/http/room/ROOM?role=desktop&token=TOKEN");
  EXPECT_EQ(room_address("http://127.0.0.1:5", id),
            "ws://127.0.0.1:5/room/ROOM?role=desktop&token=TOKEN");
}

}  // namespace
}  // namespace ovik::remote
