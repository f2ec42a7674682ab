/*
 * Checks how secrets are sealed and opened, and where the data key comes from: the environment if
 * it is set there, otherwise the credential store, which gets a new key when it holds no usable
 * one. Tests of the environment run `seal_secret` and `unseal_secret` in child processes, which
 * take their input from variables and print the result for the parent to compare. The choice of
 * key is also tested directly through `detail::obtain_data_key` with the in-memory `FakeStore`.
 * The last test repeats the round trip against the system's own store and is skipped outside its
 * private session.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>

#include "store/vault.hpp"
#include "support/child_process.hpp"
#include "support/temp_store.hpp"

using namespace ovik;
using ovik::test::run_child;

namespace {

// The two refusals differ in cause: this one means that decryption failed, the next that the input
// is too short to try or that the opened text is not UTF-8.
constexpr std::string_view kKeyChanged =
    "A stored secret can't be read (the keychain key changed).";
constexpr std::string_view kDamaged = "stored secret is damaged";
constexpr std::string_view kBadEnvKey = "DOWNLOADER_DATA_KEY must be 64 hex characters";

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  // A last odd digit is ignored, and std::stoi throws on a pair it can't parse, so the input
  // should be the output of `hex`.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Child roles: seal OVIK_CLEAR or open OVIK_SEALED (hex) in a process of their own, printing the
// result or "error: " and the message.
int print_result(const Result<std::string>& r) {
  // The temporary error string lives until fputs returns, so its pointer is still good here. The
  // exit code is 0 for an error too: the parent tells the cases apart by the text.
  std::fputs(r ? r->c_str() : ("error: " + r.error().message()).c_str(), stdout);
  return 0;
}
// Sealed bytes can contain zeros, at which fputs would stop, so they are printed as hex. The
// parent must set OVIK_CLEAR, since getenv gives a null pointer for a missing variable.
OVIK_CHILD_ROLE(vault_seal, [] {
  auto r = seal_secret(getenv("OVIK_CLEAR"));
  return print_result(r ? Result<std::string>(hex(*r)) : fail(r.error()));
});
OVIK_CHILD_ROLE(vault_open,
                [] { return print_result(unseal_secret(unhex(getenv("OVIK_SEALED")))); });

// Takes the key out of the environment, then seals and opens OVIK_CLEAR with it: prints
// whether the variable is still there for a child to inherit, the text opened, and whether the
// taken key is the one given.
OVIK_CHILD_ROLE(vault_take, [] {
  // Copied before the key is taken, because the variable is gone afterwards and there would be
  // nothing left to compare with.
  const std::string given = getenv("DOWNLOADER_DATA_KEY") ? getenv("DOWNLOADER_DATA_KEY") : "";
  take_data_key_from_environment();
  const char* left = getenv("DOWNLOADER_DATA_KEY");
  // Sealing comes after the variable was removed, so it works only if the vault kept the key for
  // itself.
  auto sealed = seal_secret(getenv("OVIK_CLEAR"));
  auto opened = sealed ? unseal_secret(*sealed) : Result<std::string>(fail(sealed.error()));
  std::fputs(
      fmt::format("{} {} {} {}", left ? "inherited" : "gone",
                  opened ? *opened : "error: " + opened.error().message(),
                  taken_data_key_text() == given ? "kept" : "lost", sealed ? hex(*sealed) : "")
          .c_str(),
      stdout);
  return 0;
});

// A credential store in memory that counts its calls and can be told to fail.
class FakeStore : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    // Counted before the failure check, so a refused call is still seen as a call.
    ++reads;
    if (read_error) return fail(AppError::other(*read_error));
    auto it = entries.find(std::string(service) + "/" + std::string(account));
    // A missing entry is a success without a value, not an error. `obtain_data_key` makes a new
    // key in the first case and must not in the second.
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override {
    ++writes;
    // A failing write leaves `entries` as it was.
    if (write_error) return fail(AppError::other(*write_error));
    entries[std::string(service) + "/" + std::string(account)] = secret;
    return {};
  }
  // Keyed by service and account joined with a slash, as in "svc/data-key".
  std::map<std::string, std::string> entries;
  std::optional<std::string> read_error, write_error;
  int reads = 0, writes = 0;
};

// Gives a key of consecutive bytes that is easy to recognise: `key_of(0)` is 00, 01 and so on up
// to 1f. Different starting values give different keys.
DataKeyBytes key_of(uint8_t first) {
  DataKeyBytes k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

}  // namespace

TEST(Vault, SealsAndOpensUnderTheDataKey) {
  // Has to come before the first sealing, so that the key is in place when the vault looks for it.
  ovik::test::use_test_data_key();
  auto a = seal_secret("");
  auto b = seal_secret("");
  ASSERT_TRUE(a && b) << (a ? b : a).error().message();
  // The empty text adds nothing, which leaves the fixed cost of a sealing: a 12-byte nonce in
  // front and a 16-byte tag behind.
  EXPECT_EQ(a->size(), 28u);
  EXPECT_NE(*a, *b) << "every sealing draws a fresh nonce";
  EXPECT_EQ(unseal_secret(*a), "");
  EXPECT_EQ(unseal_secret(*b), "");

  const std::string text = "pässwörd \xf0\x9f\x94\x91 with spaces";
  auto c = seal_secret(text);
  ASSERT_TRUE(c);
  // The size grows by bytes, not characters, and this text has letters that take two bytes and one
  // symbol that takes four.
  EXPECT_EQ(c->size(), text.size() + 28);
  // Cuts off the nonce and the tag, so the search looks at the encrypted text alone.
  EXPECT_EQ(std::string(c->begin() + 12, c->end() - 16).find("with"), std::string::npos);
  EXPECT_EQ(unseal_secret(*c), text);
}

TEST(Vault, ShortTamperedAndForeignInputIsRefused) {
  ovik::test::use_test_data_key();
  auto sealed = seal_secret("secret");
  ASSERT_TRUE(sealed);
  // Works on a copy, so each case differs from the good value by a single bit.
  auto flipped = [&](size_t at) {
    auto s = *sealed;
    s[at] ^= 0x01;
    return s;
  };
  const std::array<uint8_t, 12> nonce{};
  // A proper sealing in every respect but the key, which differs from the test key.
  auto foreign = DataCipher(key_of(0x40)).seal(nonce, "secret");
  ASSERT_TRUE(foreign);
  // Sealing takes bytes that are not UTF-8, and the refusal comes on opening. Decryption succeeds
  // there, so the message is about damage and not the key.
  auto not_utf8 = seal_secret("\xff\xfe");
  ASSERT_TRUE(not_utf8);

  // The message changes between 12 and 13 bytes: with nothing after the nonce the value counts as
  // damaged. From 13 on decryption is tried and fails, even at 27 bytes, which is too short for
  // nonce and tag together.
  const std::vector<std::pair<std::vector<uint8_t>, std::string_view>> cases = {
      {{}, kDamaged},
      {std::vector<uint8_t>(1), kDamaged},
      {std::vector<uint8_t>(12), kDamaged},
      {std::vector<uint8_t>(13), kKeyChanged},
      {std::vector<uint8_t>(27), kKeyChanged},
      {std::vector<uint8_t>(28), kKeyChanged},
      {flipped(0), kKeyChanged},                   // nonce
      {flipped(12), kKeyChanged},                  // ciphertext
      {flipped(sealed->size() - 1), kKeyChanged},  // tag
      {std::vector<uint8_t>(sealed->begin(), sealed->end() - 1), kKeyChanged},
      {*foreign, kKeyChanged},
      {*not_utf8, kDamaged},
  };
  for (const auto& [input, message] : cases) {
    auto r = unseal_secret(input);
    ASSERT_FALSE(r) << input.size();
    EXPECT_EQ(r.error(), AppError::other(std::string(message))) << hex(input);
  }
}

TEST(Vault, SecretsCrossProcessesUnderTheEnvironmentKey) {
  const std::string key(ovik::test::kTestDataKey);
  auto sealed = run_child("vault_seal", {{"DOWNLOADER_DATA_KEY", key}, {"OVIK_CLEAR", "hunter2"}});
  ASSERT_EQ(sealed.exit_code, 0);
  // Seven letters and 28 bytes of nonce and tag make 35 bytes, or 70 hex digits. An error message
  // would fail here instead of being passed on as hex.
  ASSERT_EQ(sealed.out.size(), 2 * (7 + 28)) << sealed.out;

  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hex digits of the key may be in either case, so both spellings must open the same value.
  for (const auto& k : {key, upper}) {
    auto opened =
        run_child("vault_open", {{"DOWNLOADER_DATA_KEY", k}, {"OVIK_SEALED", sealed.out}});
    EXPECT_EQ(opened.out, "hunter2") << k;
  }
  // A well-formed key that is simply the wrong one: it gets past the format check and fails at
  // decryption.
  auto other = run_child(
      "vault_open", {{"DOWNLOADER_DATA_KEY", std::string(64, 'f')}, {"OVIK_SEALED", sealed.out}});
  EXPECT_EQ(other.out, "error: " + std::string(kKeyChanged));
}

// The key is the process's alone: once taken, no program it starts inherits it, and the vault
// and an update's restart still have it.
TEST(Vault, TheEnvironmentKeyIsTakenOutOfTheEnvironmentAndStillSeals) {
  const std::string key(ovik::test::kTestDataKey);
  auto taken = run_child("vault_take", {{"DOWNLOADER_DATA_KEY", key}, {"OVIK_CLEAR", "hunter2"}});
  const std::string said = "gone hunter2 kept ";
  // Checked with ASSERT because the rest of the line, after the last blank, is used as the sealed
  // hex below.
  ASSERT_TRUE(taken.out.starts_with(said)) << taken.out;
  // Sealed under the key that was taken, not one the keychain made up.
  auto opened = run_child(
      "vault_open", {{"DOWNLOADER_DATA_KEY", key}, {"OVIK_SEALED", taken.out.substr(said.size())}});
  EXPECT_EQ(opened.out, "hunter2");
}

TEST(Vault, AMalformedEnvironmentKeyFailsEverySealAndOpen) {
  const std::string good(ovik::test::kTestDataKey);
  // In turn one digit short, one too many, the right length with a letter that is no hex digit,
  // and empty. The empty value counts as malformed, not as unset.
  for (const std::string& bad : {good.substr(1), good + "0", good.substr(1) + "g", std::string()}) {
    SCOPED_TRACE(bad);
    // A keychain service nobody has: a fall-through to the keychain would show as another error.
    ovik::test::EnvChanges env = {{"DOWNLOADER_DATA_KEY", bad},
                                  {"DOWNLOADER_KEYCHAIN_SERVICE", "ovik-test-none"},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                  {"OVIK_CLEAR", "x"},
                                  {"OVIK_SEALED", std::string(80, '0')}};
    // The 80 digits in OVIK_SEALED make 40 bytes, long enough to be tried, so the complaint about
    // the key is not hidden by one about the length.
    EXPECT_EQ(run_child("vault_seal", env).out, "error: " + std::string(kBadEnvKey));
    EXPECT_EQ(run_child("vault_open", env).out, "error: " + std::string(kBadEnvKey));
  }
}

TEST(Vault, AnUnreachableKeychainIsAnError) {
  // A key that is not Unicode text counts as unset, so the keychain is asked, and it is away.
  ovik::test::EnvChanges env = {{"DOWNLOADER_DATA_KEY", std::string(64, '\xff')},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                {"DISPLAY", std::nullopt},
                                {"OVIK_CLEAR", "x"}};
  auto r = run_child("vault_seal", env);
  // Only the start is compared, since the text after the colon comes from the platform.
  EXPECT_TRUE(r.out.starts_with("error: Can't reach the system keychain: ")) << r.out;
}

TEST(DataKey, TheEnvironmentKeyNeverTouchesTheStore) {
  FakeStore store;
  // The same 32 bytes in lower and upper case, both of which must give `key_of(0)`.
  for (std::string k :
       {std::string(ovik::test::kTestDataKey),
        std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")}) {
    auto key = detail::obtain_data_key(k, store, "svc");
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(*key, key_of(0));
  }
  auto bad = detail::obtain_data_key(std::string(63, 'a'), store, "svc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kBadEnvKey);
  // Counts the malformed key too: it is refused outright and doesn't send the lookup on to the
  // store.
  EXPECT_EQ(store.reads + store.writes, 0);
}

TEST(DataKey, TheStoreEntryIsKeptUnlessAbsentOrMalformed) {
  const DataKeyBytes stored = key_of(0x80);
  const std::string b64 = base64_encode(stored);
  // Base64 writes four characters for every three bytes begun, so 32 bytes take 11 groups, or 44
  // characters.
  ASSERT_EQ(b64.size(), 44u);
  struct Case {
    const char* what;
    std::optional<std::string> entry;  // nullopt: no entry
    bool keeps;                        // the stored key is used and nothing is written
  };
  // The length of the text can't settle the matter: 33 bytes also encode to 44 characters, and so
  // long is the row of asterisks too. The entry has to decode, and to exactly 32 bytes. Blanks and
  // line breaks around it are forgiven.
  const std::vector<Case> cases = {
      {"valid", b64, true},
      {"trailing line break", b64 + "\r\n", true},
      {"blanks around", "  " + b64 + "\t", true},
      {"absent", std::nullopt, false},
      {"16 bytes", base64_encode(std::span(stored).first(16)), false},
      {"33 bytes", base64_encode(std::vector<uint8_t>(33, 1)), false},
      {"not base64", std::string(44, '*'), false},
      {"padding missing", b64.substr(0, 43), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    if (c.entry) store.entries["svc/data-key"] = *c.entry;
    auto key = detail::obtain_data_key(std::nullopt, store, "svc");
    ASSERT_TRUE(key) << key.error().message();
    if (c.keeps) {
      EXPECT_EQ(*key, stored);
      EXPECT_EQ(store.writes, 0);
    } else {
      EXPECT_NE(*key, stored);
      ASSERT_EQ(store.writes, 1);
      // What was saved must be the key that was returned. Otherwise secrets sealed now could not
      // be opened once the key is read back from the store.
      const std::string written = store.entries.at("svc/data-key");
      EXPECT_EQ(written.size(), 44u);
      auto decoded = base64_decode(written);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), key->begin(), key->end()));
    }
  }
}

TEST(DataKey, StoreFailuresAreErrorsAndNeverReplaceTheKey) {
  FakeStore unreachable;
  // The store does hold a good key behind the failing read. Taking the failure for a missing entry
  // would overwrite that key and make everything sealed under it unreadable.
  unreachable.entries["svc/data-key"] = base64_encode(key_of(1));
  unreachable.read_error = "the keyring is locked";
  auto r = detail::obtain_data_key(std::nullopt, unreachable, "svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::other("Can't reach the system keychain: the keyring is locked"));
  EXPECT_EQ(unreachable.writes, 0);

  // Empty but readable, so a new key is made and then can't be saved. That is an error, because
  // secrets sealed under an unsaved key would be lost when the process ends.
  FakeStore readonly;
  readonly.write_error = "permission denied";
  auto w = detail::obtain_data_key(std::nullopt, readonly, "svc");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), AppError::other(
                           "Couldn't save the data key in the system keychain: permission denied"));
}

TEST(Base64, StandardAlphabetWithCanonicalPadding) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [clear, text] : pairs) {
    std::vector<uint8_t> bytes(clear.begin(), clear.end());
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  // Padding must be complete and come last, and the unused bits must be zero: "Zg==" is fine,
  // while "Zh==" sets one of them. The line break is refused here as well, so the one tolerated
  // around a stored key is not the decoder's doing. The last text uses the URL alphabet.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "-_8="})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// The real Secret Service, in the private session that tests/platform/keyring-session starts.
TEST(Keyring, SealedSecretsOpenInALaterProcess) {
  if (!getenv("OVIK_KEYRING_SESSION")) GTEST_SKIP() << "needs tests/platform/keyring-session";
  // The process id keeps this run's entry apart from those of other runs in the same session.
  const std::string service = fmt::format("ovik-test-{}", ::getpid());
  ovik::test::EnvChanges env = {{"DOWNLOADER_DATA_KEY", std::nullopt},
                                {"DOWNLOADER_KEYCHAIN_SERVICE", service},
                                {"OVIK_CLEAR", "over the bus"}};
  auto sealed = run_child("vault_seal", env);
  ASSERT_EQ(sealed.out.size(), 2 * (12 + 28)) << sealed.out;

  // The first sealing made the entry: a 32-byte key in standard base64.
  auto entry = platform::system_credential_store().read(service, "data-key");
  ASSERT_TRUE(entry) << entry.error().message();
  ASSERT_TRUE(*entry);
  auto key = base64_decode(**entry);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);

  env.emplace_back("OVIK_SEALED", sealed.out);
  EXPECT_EQ(run_child("vault_open", env).out, "over the bus");
  EXPECT_EQ(run_child("vault_open", env).out, "over the bus") << "the key is not replaced";

  // Another service has another key.
  env.emplace_back("DOWNLOADER_KEYCHAIN_SERVICE", service + "-other");
  EXPECT_EQ(run_child("vault_open", env).out, "error: " + std::string(kKeyChanged));
}
