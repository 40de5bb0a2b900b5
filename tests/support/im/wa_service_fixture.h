#pragma once
// The WhatsApp service as the stand-in client's framing knows it, on a loopback TLS WebSocket (127.0.0.1,
// a port the system picks, the test CA's server certificate): one JSON command or event per binary message.
// Each connection is served by a script chosen for it: drop the socket at once, answer in another framing,
// or pair (a QR code, then pair success and connected) and acknowledge sends and edits. What the client
// sent is kept for the test.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_tls.h"

namespace tarvo::test {

class WaServiceFixture {
 public:
  enum class Script { drop, garbage, pair };

  WaServiceFixture(TestCertificates certs, std::vector<Script> scripts, Script then = Script::pair);
  ~WaServiceFixture();
  WaServiceFixture(const WaServiceFixture&) = delete;
  WaServiceFixture& operator=(const WaServiceFixture&) = delete;

  std::uint16_t port() const;
  // "wss://localhost:<port>/ws/chat"
  std::string url() const;
  int connections() const;
  // The client's frames, in order, over every connection.
  std::vector<std::string> frames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
