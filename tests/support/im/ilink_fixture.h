#pragma once
// A loopback WeChat iLink bot service: the QR login ("ilink/bot/get_bot_qrcode",
// "ilink/bot/get_qrcode_status"), the long poll ("ilink/bot/getupdates") and the send
// ("ilink/bot/sendmessage"), on HTTP with a port of the system's choice. Every request is kept with its
// headers and raw body; each route answers its scripted reply, which a test may turn into a 500, a body that
// is not JSON, a record missing a member, or a closed socket. Replies may also be queued one by one (the
// long poll's -14, business errors, 5xx runs; a QR login's status sequence; send answers), and the CDN
// serves encrypted attachment bodies under "/cdn/".
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

class IlinkFixture {
 public:
  enum class Fault { None, Status500, BadJson, MissingMember, Close };

  IlinkFixture();
  ~IlinkFixture();

  // The base address a client is handed ("http://127.0.0.1:<port>").
  std::string base_url() const { return server_.url(""); }
  std::vector<TestRequest> requests() const { return server_.requests(); }

  // What each route answers next (until changed); with Fault::None the body given.
  void set_qrcode(std::string qrcode, std::string img);
  void set_qr_status(std::string body);
  void set_updates(std::string body);
  void set_fault(Fault fault);

  // One-off answers taken in order before the standing one: (status, body).
  void push_updates(int status, std::string body);
  void push_qr_status(std::string body);
  void push_send_reply(int status, std::string body);
  // GET /cdn/<name> answers these bytes (404 for a name never added); the address to put in a message.
  std::string add_cdn_file(std::string name, std::string bytes);

  // While held, getupdates requests wait (up to the wait limit) before they are answered.
  void hold_updates();
  void release_updates();

  // Requests to one path, in order.
  std::vector<TestRequest> requests_to(const std::string& path) const;
  // Waits (with the server's deadline) until `count` requests reached `path`.
  bool wait_for(const std::string& path, std::size_t count) const;

 private:
  void answer(TestExchange& exchange, const std::string& body, const std::string& missing_member_body);

  mutable std::mutex mutex_;
  std::string qrcode_body_;
  std::string status_body_ = R"({"status":"wait"})";
  std::string updates_body_ = R"({"ret":0,"msgs":[],"get_updates_buf":""})";
  Fault fault_ = Fault::None;
  std::deque<std::pair<int, std::string>> updates_queue_;
  std::deque<std::string> status_queue_;
  std::deque<std::pair<int, std::string>> send_queue_;
  std::map<std::string, std::string> cdn_;
  bool held_ = false;
  std::condition_variable released_;
  HttpTestServer server_;
};

}  // namespace tarvo::test
