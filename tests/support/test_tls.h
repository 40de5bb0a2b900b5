#pragma once
// Test TLS material and a real TLS peer: a throw-away CA with a server certificate for 127.0.0.1 and
// localhost (made with the openssl program), and `openssl s_server -www` on a free loopback port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/loopback_program.h"

namespace tarvo::test {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // PEM: trust this (e.g. SSL_CERT_FILE)
  std::filesystem::path server_cert;  // PEM
  std::filesystem::path server_key;   // PEM
  bool ok = false;
};
// Creates the files in `dir` (created when missing).
TestCertificates make_test_certificates(const std::filesystem::path& dir);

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

}  // namespace tarvo::test
