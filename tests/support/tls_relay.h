#pragma once
// HTTPS for tests: a throw-away certificate authority made with the openssl
// tool, and a TLS front that terminates TLS on 127.0.0.1 and relays the plain
// bytes to a local HttpServer, so every route and option of that server is
// served over HTTPS too.
//
//   testing::TestPki pki(tmp.path() / "pki");        // CA + a certificate for 127.0.0.1
//   testing::HttpServer server;
//   testing::TlsRelay tls(pki, server.port());
//   auto url = tls.url("/latest.json");            // "https://127.0.0.1:PORT/latest.json"
//   client_builder.ca_file = pki.ca_file().string();   // trust it; verification stays on

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::testing {

// A certificate authority of its own and a server certificate it issued for
// IP 127.0.0.1, written into `dir`. Throws when the openssl tool fails.
class TestPki {
 public:
  explicit TestPki(std::filesystem::path dir);
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_; }
  [[nodiscard]] const std::filesystem::path& cert_file() const { return cert_; }
  [[nodiscard]] const std::filesystem::path& key_file() const { return key_; }

 private:
  std::filesystem::path ca_, cert_, key_;
};

class TlsRelay {
 public:
  // Listens on 127.0.0.1 (a port the system picks) with the PKI's server
  // certificate and relays each connection to 127.0.0.1:`backend_port`.
  TlsRelay(const TestPki& pki, std::uint16_t backend_port);
  // Closes the listener and every relayed connection.
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:PORT" + path
  [[nodiscard]] std::string url(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
