/*
 * Checks which browser extensions may start the native messaging host, and how its manifest files
 * are put in place and taken away. The manifest tests work on strings alone: a fake environment
 * goes in, and the ids, origins or JSON text that come out are compared. The registration tests
 * write real files, but only below a temporary folder, because HOME and the config folder also
 * come from the fake environment. Registering must come before unregistering there, since the
 * removal is checked on the files that the registration left.
 */
#include "bridge/native_reg.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_store.hpp"

namespace ovik::bridge {
namespace {

namespace fs = std::filesystem;

// The lambda holds its own copy of the map, so the lookup stays valid after the caller's temporary
// is gone. An absent key gives nullopt while an empty value gives an empty string, and the tests
// use both cases.
pipe::Env env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Origins are compared as whole strings, so the scheme and the closing slash count. The id between
// them has to equal kBuiltInExtensionId.
const std::string kBuiltIn = "chrome-extension://okbjpdcfmhlagienoapkdmgjhbcifenl/";

TEST(NativeHostManifest, ExtraExtensionIdsAreTrimmedAndEmptyOnesSkipped) {
  const std::string a(32, 'a'), p(32, 'p');
  // The value splits at its commas into four items: the a's with spaces around them, a lone space,
  // the p's and an empty end. Two survive, in the order given and after the built-in one.
  EXPECT_EQ(chromium_origins(allowed_extension_ids(
                env_of({{"DOWNLOADER_EXTRA_EXTENSION_IDS", " " + a + " , ," + p + ","}}))),
            (std::vector<std::string>{kBuiltIn, "chrome-extension://" + a + "/",
                                      "chrome-extension://" + p + "/"}));
  EXPECT_EQ(
      chromium_origins(allowed_extension_ids(env_of({{"DOWNLOADER_EXTRA_EXTENSION_IDS", ""}}))),
      std::vector<std::string>{kBuiltIn});
  EXPECT_EQ(chromium_origins(allowed_extension_ids(env_of({}))),
            std::vector<std::string>{kBuiltIn});
}

// Only well-formed ids reach the manifest: anything else could widen who may start the host
// ("*", another scheme's origin) or break the file for every browser.
TEST(NativeHostManifest, ExtraItemsThatAreNoExtensionIdAreLeftOut) {
  // Uses each letter from a to p twice, which makes 32 characters and covers the whole permitted
  // alphabet.
  const std::string good = "abcdefghijklmnopabcdefghijklmnop";
  // Several items are exactly 32 bytes long, such as 16 + 4 + 12 for the one with "/../", so the
  // length alone can't rule them out and the letters must be checked too.
  for (const std::string& bad : {
           std::string("abc"), std::string(31, 'a'), std::string(33, 'a'),
           std::string(31, 'a') + "q",  // a letter past "p"
           std::string(31, 'a') + "A",  // capitals
           std::string(31, 'a') + "1", std::string("*"),
           std::string(16, 'a') + "/../" + std::string(12, 'a'),
           std::string(15, 'a') + "\"\n\"" + std::string(14, 'a'),
           std::string("companion@ovik.example"),
           std::string(30, 'a') + "\xc3\xa9",  // 32 bytes, 31 characters
       }) {
    SCOPED_TRACE(bad);
    // The bad item stands first, so the test also shows that refusing it doesn't lose the good one
    // after it.
    const auto env = env_of({{"DOWNLOADER_EXTRA_EXTENSION_IDS", bad + "," + good}});
    EXPECT_EQ(allowed_extension_ids(env),
              (std::vector<std::string>{std::string(kBuiltInExtensionId), good}));
    const auto manifest =
        nlohmann::json::parse(native_host_manifest("/opt/o/ovik-host", false, env));
    EXPECT_EQ(manifest["allowed_origins"].size(), 2u);
  }
  EXPECT_TRUE(is_chromium_extension_id(std::string(kBuiltInExtensionId)));
}

TEST(NativeHostManifest, EachFormNamesOnlyItsOwnExtensions) {
  const std::string chromium = native_host_manifest("/opt/o/ovik-host", false, env_of({}));
  // Compares the complete text, which pins the key order, the two-space indent and the absence of
  // a final line feed.
  EXPECT_EQ(chromium,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"" +
                kBuiltIn +
                "\"\n"
                "  ],\n"
                "  \"description\": \"Lets the browser hand downloads to OVIK\",\n"
                "  \"name\": \"com.brunlax.host\",\n"
                "  \"path\": \"/opt/o/ovik-host\",\n"
                "  \"type\": \"stdio\"\n"
                "}");
  auto firefox = nlohmann::json::parse(native_host_manifest("/opt/o/ovik-host", true, env_of({})));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  ASSERT_EQ(firefox["allowed_extensions"].size(), 1u);
  EXPECT_NE(firefox["allowed_extensions"][0].get<std::string>().find('@'), std::string::npos);
  // nlohmann::json keeps object keys sorted, so this is the smallest key, whatever the order in
  // the text.
  EXPECT_EQ(firefox.begin().key(), "allowed_extensions");
}

// Sets up a host program in a temporary bin folder. The home folder is only named, not created, so
// a test can tell whether registration made it.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t / "bin");
    std::ofstream(t / "bin" / "ovik-host") << "#!/bin/sh\n";
    home = t / "home";
  }
  // The order matters to callers: the first four paths take the Chromium manifest and the last one
  // takes Firefox's. Firefox's path hangs on home, not on the config folder passed in.
  std::vector<fs::path> browser_files(const fs::path& config) const {
    const char* file = "NativeMessagingHosts/com.brunlax.host.json";
    return {config / "google-chrome" / file, config / "microsoft-edge" / file,
            config / "chromium" / file, config / "BraveSoftware/Brave-Browser" / file,
            home / ".mozilla/native-messaging-hosts/com.brunlax.host.json"};
  }
  test::TempDir t;
  fs::path home;
};

TEST_F(Registration, WritesBothManifestsAndEveryBrowsersCopyAgainAndAgain) {
  auto env = env_of({{"HOME", home.string()}});
  const fs::path data = t / "data";
  // No file bin/ovik exists; its path serves to find ovik-host in the same folder, as the
  // manifest's path shows.
  ASSERT_TRUE(register_native_host(data, t / "bin" / "ovik", env));
  const std::string chromium = read(data / "native-messaging/chromium.json");
  const std::string firefox = read(data / "native-messaging/firefox.json");
  EXPECT_NE(chromium.find("\"path\": \"" + (t / "bin/ovik-host").string() + "\""),
            std::string::npos);
  auto files = browser_files(home / ".config");
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(read(files[i]), i < 4 ? chromium : firefox);
  }
  ASSERT_TRUE(register_native_host(data, t / "bin" / "ovik", env));
  EXPECT_EQ(read(files[0]), chromium);

  unregister_native_host(env);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  // Unregistering takes away the browsers' copies but leaves the manifests in the data folder.
  EXPECT_TRUE(fs::exists(data / "native-messaging/chromium.json"));
  unregister_native_host(env);  // nothing left to remove: still fine
}

TEST_F(Registration, TheChromiumFamilyFollowsXdgConfigHome) {
  const fs::path config = t / "cfg";
  ASSERT_TRUE(register_native_host(
      t / "data", t / "bin" / "ovik",
      env_of({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}})));
  for (const auto& f : browser_files(config)) EXPECT_TRUE(fs::exists(f)) << f;
  // Firefox's copy still goes below home, so only .config must be absent here, not home itself.
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(Registration, AMissingHostProgramWritesNothing) {
  fs::remove(t / "bin" / "ovik-host");
  auto s = register_native_host(t / "data", t / "bin" / "ovik", env_of({{"HOME", home.string()}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), (t / "bin" / "ovik-host").string() + " is missing");
  // The host is looked for before anything is written, so a failure leaves not even an empty
  // folder behind.
  EXPECT_FALSE(fs::exists(t / "data"));
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace ovik::bridge
