// TlsRefusingRelay: a TLS server on 127.0.0.1 port 0 that completes the handshake with a
// certificate made for the test, reads one HTTP request and answers 403: enough to show whether
// a client trusted the certificate and checked the host name. The certificates are made at start
// (a test CA, and a server certificate for one DNS name, signed by the CA or by a stranger).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace ovik::test {

class TlsRefusingRelay {
 public:
  // `dns_name`: the server certificate's subject alternative name; `signed_by_ca`: false makes
  // the server certificate signed by a key that the CA file does not hold.
  TlsRefusingRelay(const std::filesystem::path& dir, const std::string& dns_name,
                   bool signed_by_ca);
  ~TlsRefusingRelay();
  TlsRefusingRelay(const TlsRefusingRelay&) = delete;
  TlsRefusingRelay& operator=(const TlsRefusingRelay&) = delete;

  uint16_t port() const;
  // PEM file of the test CA: point SSL_CERT_FILE at it.
  std::filesystem::path ca_file() const;
  // Requests that got through the TLS handshake.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovik::test
