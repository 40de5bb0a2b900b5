#pragma once
// A real program serving on a loopback port (openssl s_server, tinyproxy, ...) as a test peer: started on the
// platform process API on a port this process holds until the program listens on it, stopped with its whole
// process group when the object goes away.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace tarvo::test {

// A loopback TCP port held for as long as the object lives: a socket bound to it with SO_REUSEADDR that never
// listens. Connections to the port are refused until someone listens there; no bind to port 0 (another test's
// server) can be given it; a program that binds it with SO_REUSEADDR, as openssl and tinyproxy do, can take
// it over and listen. So "nothing listens there" and "the peer gets this port" hold without a race.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// For the programs a test starts: a managed-runtime manifest address their check at start refuses at once
// (loopback is never trusted for downloads), so that a test never looks up or asks the maker's download
// site for real.
inline constexpr const char* kNoOutsideRuntimeManifest = "https://127.0.0.1/runtime-manifest.json";

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_port_accepts(std::uint16_t port);

// The TCP ports process `pid` itself listens on (IPv4, from its own descriptors), so a test reads the port
// of the program it started and never one a log of another process named. Empty when none or unreadable.
std::vector<std::uint16_t> listening_ports_of(int pid);

class LoopbackProgram {
 public:
  // Starts `command_for(port)` on a reserved port (writing first any file that names the port) and waits up
  // to thirty seconds for it to listen. Tries twice more when the program ends first. nullopt when every try
  // failed (for example, the program is not installed).
  static std::optional<LoopbackProgram> start(
      const std::function<platform::Command(std::uint16_t)>& command_for);

  std::uint16_t port() const { return port_; }

 private:
  LoopbackProgram(platform::Child child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  platform::Child child_;
  std::uint16_t port_;
};

}  // namespace tarvo::test
