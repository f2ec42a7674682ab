/*
 * Makes a test CA and a server certificate, then serves TLS from one background thread that
 * answers each request it can read with 403. The constructor writes the PEM files, loads the
 * server's pair into the TLS context and starts listening before the thread runs. From then on the
 * connections are handled in callbacks on that thread, and the request counter is atomic because
 * tests read it from another one. The destructor stops the loop and joins the thread before the
 * shared state goes.
 */
#include "tls_relay.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <thread>

namespace ovik::test {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

EVP_PKEY* new_key() {
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// Builds and signs one certificate; the caller owns the result. A null issuer makes it
// self-issued, with its own subject as issuer name, and then signer should be the same key as key.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, bool ca,
                const std::string& dns) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ca ? 1 : 2);
  // Valid from an hour ago until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600 * 24);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension is freed here.
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!dns.empty()) add(NID_subject_alt_name, "DNS:" + dns);
  // The signature covers all fields and extensions, so signing comes last.
  X509_sign(c, signer, EVP_sha256());
  return c;
}

void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TlsRefusingRelay::Impl {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::filesystem::path ca;
  std::atomic<int> requests = 0;

  // Accepts one connection and then calls itself for the next without waiting for the handshake,
  // so a slow client does not hold up others. An error, such as the acceptor being closed, ends
  // the chain.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(s), tls);
      // Each callback holds the shared pointers its operation uses, which keeps the stream and
      // buffers alive until it completes. When the last callback lets go, the connection closes.
      stream->async_handshake(ssl::stream_base::server, [this,
                                                         stream](boost::system::error_code ec) {
        // A client that rejects the certificate normally ends here, so it is never counted as a
        // request.
        if (ec) return;
        auto buf = std::make_shared<boost::beast::flat_buffer>();
        auto req = std::make_shared<http::request<http::string_body>>();
        http::async_read(
            *stream, *buf, *req, [this, stream, buf, req](boost::system::error_code ec, size_t) {
              if (ec) return;
              ++requests;
              // 11 stands for HTTP/1.1. The response is shared because async_write uses it after
              // this callback has returned.
              auto res =
                  std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
              res->prepare_payload();
              http::async_write(*stream, *res, [stream, res](boost::system::error_code, size_t) {});
            });
      });
      accept();
    });
  }
};

TlsRefusingRelay::TlsRefusingRelay(const std::filesystem::path& dir, const std::string& dns_name,
                                   bool signed_by_ca)
    : impl_(std::make_unique<Impl>()) {
  EVP_PKEY* ca_key = new_key();
  EVP_PKEY* stranger = new_key();
  EVP_PKEY* server_key = new_key();
  X509* ca = make_cert(ca_key, ca_key, nullptr, "OVIK test CA", true, "");
  // Bears the same name as the real CA but has another key, so a certificate it signs seems to
  // come from the CA and fails only when the signature is verified.
  X509* fake_ca = make_cert(stranger, stranger, nullptr, "OVIK test CA", true, "");
  X509* server = make_cert(server_key, signed_by_ca ? ca_key : stranger,
                           signed_by_ca ? ca : fake_ca, dns_name, false, dns_name);
  impl_->ca = dir / "test-ca.pem";
  write_pem(impl_->ca, ca, nullptr);
  // Certificate and key go into one file, which both load calls below read. The context works from
  // the files, so the OpenSSL objects can be freed afterwards.
  write_pem(dir / "server.pem", server, server_key);
  impl_->tls.use_certificate_chain_file((dir / "server.pem").string());
  impl_->tls.use_private_key_file((dir / "server.pem").string(), ssl::context::pem);
  X509_free(server);
  X509_free(fake_ca);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(stranger);
  EVP_PKEY_free(ca_key);

  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TlsRefusingRelay::~TlsRefusingRelay() {
  // Posted so that the acceptor is closed on the thread that uses it. The join then makes sure no
  // callback still touches impl_ when it is destroyed.
  net::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t TlsRefusingRelay::port() const {
  // The acceptor was bound to port 0, so the number the kernel chose is asked from the socket.
  return impl_->acceptor.local_endpoint().port();
}
std::filesystem::path TlsRefusingRelay::ca_file() const {
  return impl_->ca;
}
int TlsRefusingRelay::requests() const {
  return impl_->requests;
}

}  // namespace ovik::test
