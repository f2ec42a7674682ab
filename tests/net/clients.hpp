// Clients for the net tests: direct (mode "none"), so the tests' environment can't add a proxy.
#pragma once

#include "net/http.hpp"
#include "net/proxy.hpp"

namespace ovik::test {

inline HttpClient direct_client(HttpLimits limits = {}) {
  ProxyConfig none;
  none.mode = ProxyMode::None;
  return *build_http_client(none, std::nullopt, limits);
}

}  // namespace ovik::test
