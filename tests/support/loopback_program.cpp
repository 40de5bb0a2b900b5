#include "support/loopback_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tarvo::test {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

[[noreturn]] void fail_socket(const char* step) {
  throw std::runtime_error(std::string("reserving a loopback port: ") + step + ": " + std::strerror(errno));
}

}  // namespace

ReservedPort::ReservedPort() {
  // CLOEXEC: the programs started on the port must not inherit the holder.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_socket("socket");
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail_socket("SO_REUSEADDR");
  sockaddr_in addr = loopback_address(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_socket("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_socket("getsockname");
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

std::vector<std::uint16_t> listening_ports_of(int pid) {
  // The socket inodes among its descriptors ("socket:[123]"), then the listening rows of its network
  // namespace's table that carry one of them.
  std::set<std::string> inodes;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

bool loopback_port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<LoopbackProgram> LoopbackProgram::start(
    const std::function<platform::Command(std::uint16_t)>& command_for) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Held until the program listens: nothing else on the machine can be given the port meanwhile.
    ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto child = command_for(port).spawn();
    if (!child) return std::nullopt;
    // Generous: a loaded machine may take long to start the program; a failure only costs the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ended = child->try_wait();
      if (!ended || *ended) break;  // it stopped: next try
      if (loopback_port_accepts(port)) return LoopbackProgram(std::move(*child), port);
      // A separate program gives no signal when it listens: poll its port until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Dropping the child kills its process group and reaps it.
  }
  return std::nullopt;
}

}  // namespace tarvo::test
