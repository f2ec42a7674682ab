/*
 * Takes the proxy setting through a temporary store. Saving writes the config as JSON under
 * "proxy" and the sealed password under "proxy_secret", and http_client_from_settings builds a
 * client from the two. proxy_save also puts the new client into the shared HttpClientSlot, which
 * proxy_get reads to tell whether the saved setting is in use. Where the effect shows only on the
 * wire, requests go to a local server, directly or through a tinyproxy process.
 */
#include "net/proxy_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clients.hpp"
#include "store/settings.hpp"
#include "store/vault.hpp"
#include "support/http_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::HttpServer;
using test::ServerLogin;
using test::ServerProcess;
using test::TempStore;

// The bypass list is fixed to localhost. Tests that send requests through the proxy build their
// ProxyInput by hand with an empty list, so that no host skips it.
ProxyInput input(std::string mode, std::string url, std::string user,
                 std::optional<std::string> password) {
  return ProxyInput{
      std::move(mode), std::move(url), std::move(user), {"localhost"}, std::move(password)};
}

int status_of(const HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  auto head = client.fetch_head(req);
  // 0 stands for no answer at all and can't be mistaken for an HTTP status.
  return head ? head->status : 0;
}

TEST(ProxySettings, NothingStoredReadsAsTheDefault) {
  TempStore store;
  HttpClientSlot slot(test::direct_client());
  const ProxyView view = proxy_get(*store, slot);
  EXPECT_EQ(proxy_view_to_json(view).dump(),
            R"({"mode":"system","url":"","username":"","bypass":["localhost","127.0.0.1"],)"
            R"("hasPassword":false,"inUse":true})");
  // A missing key, a bare string and a number. Stored text that can't be read as a proxy setting
  // counts as the default config, not as an error.
  for (auto unreadable : {R"({"mode":"none","url":"","username":""})", R"("none")", "7"}) {
    ASSERT_TRUE(set_setting(*store, "proxy", unreadable));
    EXPECT_EQ(load_proxy_config(*store), ProxyConfig{}) << unreadable;
  }
}

TEST(ProxySettings, SavingStoresCompactJsonAndASealedPassword) {
  TempStore store;
  auto view =
      save_proxy_settings(*store, input("manual", " 192.168.1.10:3128 ", " me ", "hunter2"));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(
      *setting_json(*store, "proxy"),
      R"({"mode":"manual","url":"http://192.168.1.10:3128","username":"me","bypass":["localhost"]})");
  const auto secret = setting_string(*store, "proxy_secret");
  ASSERT_TRUE(secret);
  // The Base64 text must not show the password as it was typed.
  EXPECT_EQ(secret->find("hunter2"), std::string::npos);
  const auto sealed = base64_decode(*secret);
  ASSERT_TRUE(sealed);
  // The password has 7 bytes and sealing adds 28, so 35 are stored.
  EXPECT_EQ(sealed->size(), 7u + 28u);
  EXPECT_EQ(unseal_secret(*sealed), "hunter2");
  EXPECT_TRUE(view->has_password);
  EXPECT_EQ(view->config.url, "http://192.168.1.10:3128");

  // A refused input stores nothing.
  auto refused = save_proxy_settings(*store, input("manual", "ftp://h:21", "", "other"));
  ASSERT_FALSE(refused);
  // The password "other" came with the bad address, so it must not replace the one sealed before.
  EXPECT_EQ(*setting_string(*store, "proxy_secret"), *secret);
  EXPECT_EQ(load_proxy_config(*store).url, "http://192.168.1.10:3128");
}

TEST(ProxySettings, PasswordWishes) {
  TempStore store;
  // The steps run in order on one store, so each starts from what the last one left. A nullopt
  // password keeps what is stored, "" removes it and other text replaces it. The third step
  // therefore still has "pw", and the sixth has nothing left to keep.
  const struct {
    std::optional<std::string> password;
    std::string user;
    bool has_password;
  } steps[] = {
      {std::nullopt, "me", false},
      {"pw", "me", true},
      {std::nullopt, "me", true},
      {std::nullopt, "", true},  // clearing the user name alone keeps the password
      {"", "", false},
      {std::nullopt, "me", false},
      {"x", "me", true},
  };
  for (const auto& s : steps) {
    auto view = save_proxy_settings(*store, input("none", "", s.user, s.password));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->has_password, s.has_password) << s.password.value_or("(null)") << "/" << s.user;
  }
  ASSERT_TRUE(save_proxy_settings(*store, input("none", "", "", "")));
  // Removing a password leaves the setting in place with an empty JSON string as its value.
  EXPECT_EQ(setting_json(*store, "proxy_secret"), "\"\"");
}

TEST(ProxySettings, ClientFromSettingsUsesTheStoredPasswordWhenItOpens) {
  TempStore store;
  HttpServer server;
  server.serve("/f", test::Resource{});
  auto proxy = ServerProcess::tinyproxy(ServerLogin{"me", "pw"});
  ASSERT_TRUE(
      save_proxy_settings(*store, ProxyInput{"manual", proxy->address("http"), "me", {}, "pw"}));
  const std::string sealed_text = *setting_string(*store, "proxy_secret");
  std::string damaged = sealed_text;
  // Changes the first character to another Base64 letter, so the text still decodes but the sealed
  // bytes differ from what was written.
  damaged[0] = damaged[0] == 'A' ? 'B' : 'A';

  // tinyproxy: 200 with the right login, 401 with the user name and the empty password.
  const struct {
    std::string secret_json;
    int status;
  } cases[] = {
      {nlohmann::json(sealed_text).dump(), 200},
      {nlohmann::json(damaged).dump(), 401},            // sealed bytes that don't open
      {nlohmann::json(sealed_text + "x").dump(), 401},  // not Base64
      {"5", 401},                                       // not a string
      {"\"\"", 401},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(*store, "proxy_secret", c.secret_json));
    // The client is built whatever the secret holds. A secret that can't be used counts as an
    // empty password, so the trouble shows only as the proxy's 401.
    auto client = http_client_from_settings(*store);
    ASSERT_TRUE(client) << c.secret_json;
    EXPECT_EQ(status_of(*client, server.url("/f")), c.status) << c.secret_json;
  }
}

TEST(ProxySettings, SaveSwapsTheSharedClientAndTheOldOneRunsOn) {
  TempStore store;
  HttpServer server;
  server.serve("/f", test::Resource{});
  auto proxy = ServerProcess::tinyproxy();
  HttpClientSlot slot(test::direct_client());
  // Copied out before the save, to show that whoever holds the old client goes on with it after
  // the slot has changed.
  const HttpClient before = slot.current();

  auto view =
      proxy_save(*store, slot, ProxyInput{"manual", proxy->address("http"), "", {}, std::nullopt});
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_TRUE(view->in_use);
  ASSERT_EQ(status_of(slot.current(), server.url("/f")), 200);
  // tinyproxy adds a Via header to what it forwards, so its presence shows that the request went
  // through the proxy and its absence that it went straight to the server.
  EXPECT_TRUE(server.requests().back().header("Via"));
  ASSERT_EQ(status_of(before, server.url("/f")), 200);
  EXPECT_FALSE(server.requests().back().header("Via"));

  // A refused input changes neither the store nor the shared client.
  auto refused = proxy_save(*store, slot, ProxyInput{"manual", "socks5://h", "", {}, "pw"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::other("Add the proxy's port, like :8080."));
  // The refused input carried a password too, and that must not be stored either.
  EXPECT_FALSE(proxy_password_stored(*store));
  EXPECT_EQ(load_proxy_config(*store).url, proxy->address("http"));
}

TEST(ProxySettings, ASavedProxyThatCannotBeBuiltFallsBackAndSaysSo) {
  TempStore store;
  // Only an edited store can hold this: validation never lets an ftp proxy through.
  ASSERT_TRUE(
      set_setting(*store, "proxy",
                  R"({"mode":"manual","url":"ftp://127.0.0.1:21","username":"","bypass":[]})"));
  auto saved = http_client_from_settings(*store);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("Proxy: "));

  testing::internal::CaptureStderr();
  // startup_http_client turns the failed build into a client that works and prints the error. The
  // slot made from its result still knows that the saved proxy is not the one in use.
  HttpClientSlot slot(startup_http_client(std::move(saved)).value());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Proxy: "), std::string::npos) << err;
  EXPECT_FALSE(proxy_get(*store, slot).in_use);

  // Mode "none" can be built, so saving it swaps the client and the slot agrees with the store
  // again.
  ASSERT_TRUE(proxy_save(*store, slot, ProxyInput{"none", "", "", {}, std::nullopt}));
  EXPECT_TRUE(proxy_get(*store, slot).in_use);
}

}  // namespace
}  // namespace ovik
