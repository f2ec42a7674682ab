// Real servers for tests, from the system's packages: tinyproxy (HTTP proxy, optionally with
// Basic authentication), microsocks (SOCKS5, optionally with user name and password) and
// "openssl s_server" (TLS with a self-signed certificate made for the test). Each runs as a
// child process on 127.0.0.1 with a throw-away configuration in its own temporary folder, and
// is ended (by its process id) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_store.hpp"

namespace ovik::test {

struct ServerLogin {
  std::string user;
  std::string password;
};

class ServerProcess {
 public:
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "socks5://127.0.0.1:PORT" (any scheme the caller likes).
  std::string address(const std::string& scheme) const;
  // Ends the process and returns what it wrote (microsocks logs each connection it makes;
  // tinyproxy each request). The output is complete only after the process has ended.
  std::string stop_and_read_log();

  static std::unique_ptr<ServerProcess> tinyproxy(std::optional<ServerLogin> login = std::nullopt);
  static std::unique_ptr<ServerProcess> microsocks(std::optional<ServerLogin> login = std::nullopt);
  // A TLS server for "localhost" whose certificate nobody trusts; it answers each request
  // with a small page. Its log names the ALPN protocols the client offered.
  static std::unique_ptr<ServerProcess> untrusted_tls_server();

 private:
  ServerProcess() = default;
  void spawn(const std::vector<std::string>& argv);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ovik::test
