#pragma once
// Test TLS material and a real TLS peer: the trusted test CA or a throw-away one (made with the openssl
// program), each with a server certificate for 127.0.0.1 and localhost, and `openssl s_server -www` on a
// free loopback port, or a TLS front of a plain peer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/loopback_program.h"

namespace tarvo::test {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // PEM
  std::filesystem::path server_cert;  // PEM
  std::filesystem::path server_key;   // PEM
  bool ok = false;
};
// The test programs' own CA (tests/support/tls): every test program trusts it through SSL_CERT_FILE, set
// before the first test and any thread, so no test changes the environment to trust a peer. Its server
// certificate names 127.0.0.1 and localhost.
std::filesystem::path trusted_test_ca();
// The trusted CA with its server certificate and key, copied into `dir` (created when missing).
TestCertificates make_test_certificates(const std::filesystem::path& dir);
// A new throw-away CA that nothing trusts, with a server certificate of the same names, made in `dir`.
TestCertificates make_untrusted_test_certificates(const std::filesystem::path& dir);

// `openssl s_server -www`: answers every request with 200 and a status page.
class OpensslServer {
 public:
  explicit OpensslServer(const TestCertificates& certs);
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;
  bool running() const { return program_.has_value(); }
  std::uint16_t port() const { return program_ ? program_->port() : 0; }
  std::string url(const std::string& host = "127.0.0.1") const;

 private:
  std::optional<LoopbackProgram> program_;
};

// `socat` taking TLS connections with `certs` on a free loopback port, each passed on byte for byte to a
// plain connection of its own to 127.0.0.1:`upstream`: the plain peer behind it, reached over TLS.
class TlsFront {
 public:
  TlsFront(const TestCertificates& certs, std::uint16_t upstream);
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  bool running() const { return program_.has_value(); }
  std::uint16_t port() const { return program_ ? program_->port() : 0; }
  // "https://127.0.0.1:<port>"
  std::string url() const;

 private:
  std::optional<LoopbackProgram> program_;
};

}  // namespace tarvo::test
