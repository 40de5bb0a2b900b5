#pragma once
// Socks5TestServer: a small SOCKS5 proxy on 127.0.0.1 (port chosen by the system) for tests of clients
// that tunnel through SOCKS5. It accepts "no authentication" or, when credentials are set, only
// username/password; it serves CONNECT to IPv4, IPv6 and domain targets and records each target.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

class Socks5TestServer {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> credentials;  // required username and password
  };
  Socks5TestServer() : Socks5TestServer(Options{}) {}
  explicit Socks5TestServer(Options options);
  ~Socks5TestServer();
  Socks5TestServer(const Socks5TestServer&) = delete;
  Socks5TestServer& operator=(const Socks5TestServer&) = delete;

  std::uint16_t port() const;
  // "socks5://127.0.0.1:<port>" (or with another scheme, e.g. "socks5h")
  std::string url(const std::string& scheme = "socks5") const;
  // "host:port" of every CONNECT received, in order (domains as sent, IPv6 in brackets).
  std::vector<std::string> targets() const;
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::test
