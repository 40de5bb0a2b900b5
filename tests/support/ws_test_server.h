#pragma once
// A loopback WebSocket server for tests (plain or TLS), on 127.0.0.1 and a port the system picks. It runs on
// its own thread. Every data message a client sends is echoed with the same kind, except these text commands:
//   "ping:<payload>"          send a Ping with that payload
//   "pong:<payload>"          send an unsolicited Pong
//   "close"                   send a Close without a code
//   "close:<code>:<reason>"   send a Close with that code and reason
//   "big:<n>"                 send a binary message of n bytes (byte i is i % 251)
//   "drop"                    drop the TCP connection without a Close
// What the server saw (request headers, Pings, Pongs, the client's Close) is kept for the test to check.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_tls.h"

namespace tarvo::test {

class WsTestServer {
 public:
  struct Options {
    std::optional<TestCertificates> tls;  // serve wss with this server certificate (make_test_certificates)
    int refuse_status = 0;    // answer the upgrade with this HTTP status and refuse_body instead of accepting
    std::string refuse_body;  // sent as text/plain
    std::vector<std::string> accept_subprotocols;  // the first offered one that is listed here is chosen
    std::string force_subprotocol;                 // answer with this one whatever was offered
    std::size_t max_message_size = 128 * 1024 * 1024;
  };

  struct Seen {
    std::vector<std::pair<std::string, std::string>> request_headers;  // of the last upgrade request
    std::string request_target;
    std::vector<std::string> pings;  // payloads of Pings received
    std::vector<std::string> pongs;  // payloads of Pongs received
    bool got_close = false;
    std::optional<std::uint16_t> close_code;  // of the client's Close, when it had one
    std::string close_reason;
    int connections = 0;
    int messages = 0;  // data messages received
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" (wss with TLS); `host` may be "localhost" for certificate checks.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
  Seen seen() const;
  // Waits up to two seconds for the client's Close to arrive; true when it did.
  bool wait_for_close() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
