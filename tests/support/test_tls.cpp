/*
 * Prepares certificate folders for TLS tests and starts the programs that serve with them.
 * Certificates are either copied from the source tree or made by three openssl runs, and the
 * outcome is carried in the `ok` flag of the result. Both servers take that result, start nothing
 * when `ok` is false, and otherwise launch openssl or socat on the loopback port handed to their
 * callback.
 */
#include "support/test_tls.h"

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "tarvo_build_paths.h"

namespace tarvo::test {

namespace {

// False both when the program cannot be started and when it exits with a failure. Its messages are
// discarded, so callers learn only that a step failed.
bool run_openssl(std::vector<std::string> args) {
  auto done = platform::Command("openssl")
                  .args(std::move(args))
                  .set_stdin(platform::Stdio::discard)
                  .set_stdout(platform::Stdio::discard)
                  .set_stderr(platform::Stdio::discard)
                  .output();
  return done && done->status.success();
}

}  // namespace

std::filesystem::path trusted_test_ca() { return std::filesystem::path(TARVO_SOURCE_DIR) / "tests/support/tls/ca.pem"; }

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates c;
  c.dir = dir;
  c.ca_cert = dir / "ca.pem";
  c.server_cert = dir / "server.pem";
  c.server_key = dir / "server.key";
  const std::filesystem::path source = trusted_test_ca().parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  c.ok = !ec;
  for (const char* name : {"ca.pem", "server.pem", "server.key"}) {
    // The first failure ends the copying, so `ok` is true only when the folder exists and all
    // three files were copied. Files from an earlier call are overwritten.
    if (!c.ok) break;
    c.ok = std::filesystem::copy_file(source / name, dir / name,
                                      std::filesystem::copy_options::overwrite_existing, ec) && !ec;
  }
  return c;
}

TestCertificates make_untrusted_test_certificates(const std::filesystem::path& dir) {
  TestCertificates c;
  c.dir = dir;
  std::filesystem::create_directories(dir);
  c.ca_cert = dir / "ca.pem";
  c.server_cert = dir / "server.pem";
  c.server_key = dir / "server.key";
  const auto at = [&dir](const char* name) { return (dir / name).string(); };
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                 << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  // Each step needs the files of the one before: the CA key and certificate, then the server key
  // and request, then the request signed by that CA. The && chain stops at the first failure.
  // -nodes leaves the keys unencrypted, so nothing asks for a passphrase while standard input is
  // discarded.
  c.ok = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
                      "/CN=Tarvo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=keyCertSign,cRLSign"}) &&
         run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
         run_openssl({"x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
                      "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("ext.cnf")});
  return c;
}

OpensslServer::OpensslServer(const TestCertificates& certs) {
  // Without usable certificates `program_` stays empty: running() is false and port() is 0.
  if (!certs.ok) return;
  program_ = LoopbackProgram::start([&certs](std::uint16_t port) -> platform::Command {
    return platform::Command("openssl")
        .args({"s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", certs.server_cert.string(),
               "-key", certs.server_key.string(), "-www", "-quiet"})
        .set_stdin(platform::Stdio::discard)
        .set_stdout(platform::Stdio::discard)
        .set_stderr(platform::Stdio::discard);
  });
}

std::string OpensslServer::url(const std::string& host) const {
  return fmt::format("https://{}:{}/", host, port());
}

TlsFront::TlsFront(const TestCertificates& certs, std::uint16_t upstream) {
  if (!certs.ok) return;
  program_ = LoopbackProgram::start([&certs, upstream](std::uint16_t port) -> platform::Command {
    // fork gives each accepted connection its own child process, and so its own upstream
    // connection; verify=0 asks the client for no certificate.
    return platform::Command("socat")
        .args({fmt::format("OPENSSL-LISTEN:{},bind=127.0.0.1,reuseaddr,fork,verify=0,cert={},key={}", port,
                           certs.server_cert.string(), certs.server_key.string()),
               fmt::format("TCP:127.0.0.1:{}", upstream)})
        .set_stdin(platform::Stdio::discard)
        .set_stdout(platform::Stdio::discard)
        .set_stderr(platform::Stdio::discard);
  });
}

std::string TlsFront::url() const { return fmt::format("https://127.0.0.1:{}", port()); }

}  // namespace tarvo::test
