#pragma once
// A loopback WeChat iLink bot service: the QR login ("ilink/bot/get_bot_qrcode",
// "ilink/bot/get_qrcode_status"), the long poll ("ilink/bot/getupdates") and the send
// ("ilink/bot/sendmessage"), on HTTP with a port of the system's choice. Every request is kept with its
// headers and raw body; each route answers its scripted reply, which a test may turn into a 500, a body that
// is not JSON, a record missing a member, or a closed socket.
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

class IlinkFixture {
 public:
  enum class Fault { None, Status500, BadJson, MissingMember, Close };

  IlinkFixture();

  // The base address a client is handed ("http://127.0.0.1:<port>").
  std::string base_url() const { return server_.url(""); }
  std::vector<TestRequest> requests() const { return server_.requests(); }

  // What each route answers next (until changed); with Fault::None the body given.
  void set_qrcode(std::string qrcode, std::string img);
  void set_qr_status(std::string body);
  void set_updates(std::string body);
  void set_fault(Fault fault);

 private:
  void answer(TestExchange& exchange, const std::string& body, const std::string& missing_member_body);

  mutable std::mutex mutex_;
  std::string qrcode_body_;
  std::string status_body_ = R"({"status":"wait"})";
  std::string updates_body_ = R"({"ret":0,"msgs":[],"get_updates_buf":""})";
  Fault fault_ = Fault::None;
  HttpTestServer server_;
};

}  // namespace tarvo::test
