#include "support/test_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/tinyproxy.h"

namespace tarvo::test {

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates c;
  c.dir = dir;
  std::filesystem::create_directories(dir);
  c.ca_cert = dir / "ca.pem";
  c.server_cert = dir / "server.pem";
  c.server_key = dir / "server.key";
  auto d = dir.string();
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                 << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  c.ok = run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                         "-keyout '{0}/ca.key' -out '{0}/ca.pem' -days 2 -subj '/CN=Tarvo Test CA' "
                         "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign,cRLSign'",
                         d)) &&
         run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                         "-keyout '{0}/server.key' -out '{0}/server.csr' -subj '/CN=127.0.0.1'",
                         d)) &&
         run(fmt::format("openssl x509 -req -in '{0}/server.csr' -CA '{0}/ca.pem' -CAkey '{0}/ca.key' "
                         "-CAcreateserial -out '{0}/server.pem' -days 2 -extfile '{0}/ext.cnf'",
                         d));
  return c;
}

namespace {
bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

OpensslServer::OpensslServer(const TestCertificates& certs) {
  if (!certs.ok) return;
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    auto accept = fmt::format("127.0.0.1:{}", port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", certs.server_cert.c_str(),
             "-key", certs.server_key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return;
    bool up = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!up && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      up = can_connect(port_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
}

OpensslServer::~OpensslServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string OpensslServer::url(const std::string& host) const {
  return fmt::format("https://{}:{}/", host, port_);
}

}  // namespace tarvo::test
