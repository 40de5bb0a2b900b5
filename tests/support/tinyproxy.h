#pragma once
// TinyProxy: Debian's tinyproxy run on a free loopback port with a generated configuration, for tests of
// HTTP proxies and CONNECT tunnels. Stopped (and waited for) when the object goes away.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_program.h"

namespace tarvo::test {

class TinyProxy {
 public:
  struct Options {
    // Ports CONNECT may reach; empty: every port.
    std::vector<std::uint16_t> connect_ports;
    // Require these Basic proxy credentials (user, password).
    std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt;
  };
  TinyProxy() : TinyProxy(Options{}) {}
  explicit TinyProxy(Options options);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // False when tinyproxy is not installed or did not start listening.
  bool running() const { return program_.has_value(); }
  std::uint16_t port() const { return program_ ? program_->port() : 0; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The proxy's log, for failure messages.
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::optional<LoopbackProgram> program_;
};

}  // namespace tarvo::test
