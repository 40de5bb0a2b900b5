#pragma once
// A loopback WeChat iLink bot service: the QR login ("ilink/bot/get_bot_qrcode",
// "ilink/bot/get_qrcode_status"), the long poll ("ilink/bot/getupdates") and the send
// ("ilink/bot/sendmessage"), on HTTP with a port of the system's choice. Every request is kept with its
// headers and raw body; each route answers its scripted reply, which a test may turn into a 500, a body that
// is not JSON, a record missing a member, or a closed socket. Replies may also be queued one by one (the
// long poll's -14, business errors, 5xx runs; a QR login's status sequence; send answers), and the CDN
// serves encrypted attachment bodies under "/cdn/".
//
// As the platform's own long poll (serve_long_poll): messages posted go into its log, each with the next
// sequence number; a poll carrying cursor "<n>" is held until the log has a message after n (or its hold
// ends) and answered those messages with the cursor of the last; a poll with an empty cursor starts from
// the confirmed position. A poll's cursor is confirmed only when that poll completes, its answer taken by a
// client still there: a client killed while its poll is held leaves its messages unconfirmed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // An outage, or its end: while down the long poll and every send are answered 503 and nothing reaches a
  // chat.
  void set_down(bool down);

  // One-off answers taken in order before the standing one: (status, body).
  void push_updates(int status, std::string body);
  void push_qr_status(std::string body);
  void push_send_reply(int status, std::string body);
  // The next send is taken (the chat shows it) and its connection closed before any answer, as a platform
  // whose answer a reset lost.
  void push_send_taken_then_closed();
  // GET /cdn/<name> answers these bytes (404 for a name never added); the address to put in a message.
  std::string add_cdn_file(std::string name, std::string bytes);

  // While held, getupdates requests wait (up to the wait limit) before they are answered.
  void hold_updates();
  void release_updates();

  // From now on getupdates is the long poll over the message log (queued one-off answers still go first).
  void serve_long_poll(std::chrono::milliseconds hold = std::chrono::seconds(20));
  // Puts a message (a WeixinMessage object) into the log: the next poll hands it out. Its sequence number.
  std::int64_t post_message(std::string json_message);
  // A platform that treats the cursor only as a confirmation: every poll starts from the confirmed
  // position, so what no completed poll confirmed is handed out again.
  void hand_out_from_confirmed(bool on);
  // The sequence number the platform has confirmed ("" before any).
  std::string confirmed_cursor() const;
  // The cursor each getupdates request carried, in order.
  std::vector<std::string> carried_cursors() const;
  // How many answered polls handed out the message with this "message_id".
  std::size_t times_handed_out(std::int64_t message_id) const;

  // While held, each sendmessage is taken (its text shows to the user) and its answer waits (up to the wait
  // limit) until released: a client killed meanwhile never reads that the platform took it.
  void hold_sends();
  void release_sends();
  // How many sends were taken while held.
  std::size_t sends_held() const;

  // Sends to this user are refused as the platform refuses a bot that may not message them (HTTP 403,
  // "ret" -2), until let in again.
  void refuse_sends_to(const std::string& user_id, bool refused);
  // The texts sent to this user, in order (refused sends left out: a status outside 2xx, or a "ret" or
  // "errcode" other than 0 in a 2xx answer).
  std::vector<std::string> texts_to(const std::string& user_id) const;

  // Requests to one path, in order.
  std::vector<TestRequest> requests_to(const std::string& path) const;
  // Waits (with the server's deadline) until `count` requests reached `path`.
  bool wait_for(const std::string& path, std::size_t count) const;

 private:
  void answer(TestExchange& exchange, const std::string& body, const std::string& missing_member_body);
  void long_poll(const TestRequest& request, TestExchange& exchange);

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
  bool long_poll_ = false;
  std::chrono::milliseconds hold_{20000};
  std::vector<std::string> log_;  // the message log; a message's sequence number is its index + 1
  std::int64_t confirmed_ = 0;
  bool from_confirmed_ = false;
  bool stopping_ = false;
  std::condition_variable posted_;
  std::vector<std::string> carried_;
  std::map<std::int64_t, std::size_t> handed_out_;
  std::map<std::string, bool> refused_;
  bool sends_held_ = false;
  bool down_ = false;
  std::size_t held_sends_ = 0;
  std::condition_variable sends_released_;
  std::vector<std::pair<std::string, std::string>> delivered_;  // (user, text)
  HttpTestServer server_;
};

}  // namespace tarvo::test
