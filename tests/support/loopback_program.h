#pragma once
// A real program serving on a loopback port (openssl s_server, tinyproxy, ...) as a test peer: started on the
// platform process API on a port that was free a moment before, stopped with its whole process group when the
// object goes away.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/process.h"

namespace tarvo::test {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_loopback_port();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_port_accepts(std::uint16_t port);

class LoopbackProgram {
 public:
  // Tries up to five free ports. `command_for(port)` makes the command for one try (writing first any file
  // that names the port); a try fails when the program ends or does not listen within five seconds.
  // nullopt when every try failed (for example, the program is not installed).
  static std::optional<LoopbackProgram> start(
      const std::function<platform::Command(std::uint16_t)>& command_for);

  std::uint16_t port() const { return port_; }

 private:
  LoopbackProgram(platform::Child child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  platform::Child child_;
  std::uint16_t port_;
};

}  // namespace tarvo::test
