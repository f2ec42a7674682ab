// The client's proxy modes against real proxies on 127.0.0.1: tinyproxy marks every request it
// forwards with a Via header, microsocks logs every connection it makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "net/http.hpp"
#include "net/proxy.hpp"
#include "support/http_server.hpp"
#include "support/server_process.hpp"

#include <fmt/format.h>

namespace ovik {
namespace {

using test::HttpServer;
using test::Resource;
using test::ServerLogin;
using test::ServerProcess;

// Sets (or, with nullptr, removes) environment variables for one test and puts them back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, const char*> vars) {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) {
      if (v) ::setenv(k.c_str(), v, 1);
    }
  }
  ~ScopedEnv() {
    for (const char* name : kProxyVars) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kProxyVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

ProxyConfig manual(std::string url, std::vector<std::string> bypass = {}, std::string user = "") {
  return ProxyConfig{ProxyMode::Manual, std::move(url), std::move(user), std::move(bypass)};
}

Resource text(std::string body) {
  Resource r;
  r.body = std::move(body);
  return r;
}

// Status of a GET for `path` through `client`, 0 when no answer came.
int status_of(const HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  auto head = client.fetch_head(req);
  return head ? head->status : 0;
}

// Whether the last request the server saw came through tinyproxy.
bool came_through_proxy(const HttpServer& server) {
  const auto seen = server.requests();
  return !seen.empty() &&
         seen.back().header("Via").value_or("").find("tinyproxy") != std::string::npos;
}

TEST(ProxyClient, ManualHttpProxyAndItsBypassList) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::tinyproxy();
  const std::string target = server.url("/f");
  const std::string named_target = fmt::format("http://files.localhost:{}/f", server.port());

  const struct {
    std::vector<std::string> bypass;
    std::string url;
    bool through_proxy;
  } cases[] = {
      {{}, target, true},
      {{"localhost"}, target, true},
      {{"127.0.0.1"}, target, false},
      {{"10.0.0.0/8", "127.0.0.0/8"}, target, false},
      {{"*.localhost"}, named_target, false},
  };
  for (const auto& c : cases) {
    auto client = build_http_client(manual(proxy->address("http"), c.bypass), std::nullopt);
    ASSERT_TRUE(client);
    ASSERT_EQ(status_of(*client, c.url), 200) << c.url;
    EXPECT_EQ(came_through_proxy(server), c.through_proxy)
        << c.url << " with bypass " << (c.bypass.empty() ? "" : c.bypass.back());
  }
}

TEST(ProxyClient, HttpServerLogin) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::tinyproxy(ServerLogin{"alice", "s3cret"});
  const std::string address = proxy->address("http");
  const struct {
    std::string user;
    std::optional<std::string> password;
    int status;
  } cases[] = {
      {"alice", "s3cret", 200},
      // tinyproxy answers 407 when no credentials came and 401 when wrong ones came.
      {"", "s3cret", 407},           // no user name: no credentials at all, even with a password
      {"alice", std::nullopt, 401},  // the user name with the empty password
      {"alice", "wrong", 401},
  };
  for (const auto& c : cases) {
    auto client = build_http_client(manual(address, {}, c.user), c.password);
    ASSERT_TRUE(client);
    EXPECT_EQ(status_of(*client, server.url("/f")), c.status) << c.user;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyClient, Socks5ResolvesLocallyAndSocks5hLetsTheProxyResolve) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::microsocks();
  auto local = build_http_client(manual(proxy->address("socks5")), std::nullopt);
  auto remote = build_http_client(manual(proxy->address("socks5h")), std::nullopt);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(status_of(*local, server.url("/f")), 200);
  EXPECT_EQ(status_of(*remote, fmt::format("http://localhost:{}/f", server.port())), 200);
  const std::string log = proxy->stop_and_read_log();
  EXPECT_NE(log.find(fmt::format("connected to 127.0.0.1:{}", server.port())), std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("connected to localhost:{}", server.port())), std::string::npos)
      << log;
}

TEST(ProxyClient, Socks5Login) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::microsocks(ServerLogin{"bob", "pw"});
  auto with = build_http_client(manual(proxy->address("socks5"), {}, "bob"), "pw");
  auto without = build_http_client(manual(proxy->address("socks5")), "pw");
  ASSERT_TRUE(with && without);
  EXPECT_EQ(status_of(*with, server.url("/f")), 200);
  EXPECT_EQ(status_of(*without, server.url("/f")), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ProxyClient, ModesAndTheEnvironment) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::tinyproxy();
  const std::string p = proxy->address("http");
  const char* addr = p.c_str();
  const struct {
    const char* mode;  // the stored word; nullptr: default_http_client
    std::map<std::string, const char*> env;
    bool through_proxy;
  } cases[] = {
      {"none", {{"HTTP_PROXY", addr}, {"http_proxy", addr}, {"ALL_PROXY", addr}}, false},
      {"system", {{"HTTP_PROXY", addr}}, true},
      {"system", {{"http_proxy", addr}}, true},
      {"system", {{"ALL_PROXY", addr}}, true},
      {"system", {{"all_proxy", addr}}, true},
      {"system", {{"http_proxy", addr}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
      {"system", {{"HTTP_PROXY", addr}, {"no_proxy", "127.0.0.1"}}, false},
      {"system", {{"HTTPS_PROXY", addr}}, false},  // for https targets only
      {"system", {}, false},
      // An unknown word leaves the setting unreadable, and the default is the system's settings.
      {"Manual", {{"HTTP_PROXY", addr}}, true},
      {nullptr, {{"HTTP_PROXY", addr}}, true},
      {nullptr, {}, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    // The mode as the stored setting is read back (an unreadable one gives the defaults).
    const ProxyConfig config =
        c.mode ? decode_proxy_setting(
                     fmt::format(R"({{"mode":"{}","url":"","username":"","bypass":[]}})", c.mode))
                     .value_or(ProxyConfig{})
               : ProxyConfig{};
    const HttpClient client =
        c.mode ? *build_http_client(config, std::nullopt) : default_http_client().value();
    ASSERT_EQ(status_of(client, server.url("/f")), 200);
    EXPECT_EQ(came_through_proxy(server), c.through_proxy)
        << (c.mode ? c.mode : "default") << " with " << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

// A saved proxy that can't be built leaves the client without any proxy: the environment's is
// one the person never chose here.
TEST(ProxyClient, AnUnusableSavedProxyFallsBackToNone) {
  HttpServer server;
  server.serve("/f", text("x"));
  auto proxy = ServerProcess::tinyproxy();
  const std::string p = proxy->address("http");
  ScopedEnv env({{"HTTP_PROXY", p.c_str()}, {"http_proxy", p.c_str()}, {"ALL_PROXY", p.c_str()}});
  testing::internal::CaptureStderr();
  HttpClientSlot slot(
      startup_http_client(build_http_client(manual("gopher://h:70"), std::nullopt)).value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unsupported proxy scheme"),
            std::string::npos);
  EXPECT_TRUE(slot.saved_proxy_error());
  ASSERT_EQ(status_of(slot.current(), server.url("/f")), 200);
  EXPECT_FALSE(came_through_proxy(server));
}

TEST(ProxyClient, AManualAddressTheClientRefuses) {
  for (auto url : {"ftp://127.0.0.1:21", "gopher://h:70", "http://exa mple:80"}) {
    auto r = build_http_client(manual(url), std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code(), "other");
    EXPECT_TRUE(r.error().message().starts_with("Proxy: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace ovik
