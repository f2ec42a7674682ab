// Real proxies for tests, from the system's packages: tinyproxy (HTTP proxy, optionally with
// Basic authentication) and microsocks (SOCKS5, optionally with user name and password). Each
// runs as a child process on 127.0.0.1 with a throw-away configuration in its own temporary
// folder, and is ended (by its process id) when the object goes.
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

struct ProxyLogin {
  std::string user;
  std::string password;
};

class ProxyProcess {
 public:
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "socks5://127.0.0.1:PORT" (any scheme the caller likes).
  std::string address(const std::string& scheme) const;
  // Ends the process and returns what it wrote (microsocks logs each connection it makes;
  // tinyproxy each request). The output is complete only after the process has ended.
  std::string stop_and_read_log();

  static std::unique_ptr<ProxyProcess> tinyproxy(std::optional<ProxyLogin> login = std::nullopt);
  static std::unique_ptr<ProxyProcess> microsocks(std::optional<ProxyLogin> login = std::nullopt);

 private:
  ProxyProcess() = default;
  void spawn(const std::vector<std::string>& argv);
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ovik::test
