#pragma once
// A loopback WeCom AI-bot WebSocket service for tests (plain ws on 127.0.0.1, a port the system picks, its
// own thread). It speaks the AI-bot frames: acknowledges "aibot_subscribe" with 0, with a refusal or not at
// all; answers pings or ignores them; acknowledges replies and active messages itself or waits for the
// test to, or refuses every reply with an error code as the platform refuses a bot that may not answer in a
// chat; pushes message and event callbacks and raw text; drops the socket on command; and records every
// frame it receives with its arrival time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::test {

class WecomAibotFixture {
 public:
  enum class SubscribeReply { Accept, Refuse, Silent };
  struct Received {
    int connection = 0;  // 1 for the first accepted connection
    std::string text;
    nlohmann::json frame;  // null when the text was not JSON
    std::chrono::steady_clock::time_point at;
    bool refused = false;  // a reply the fixture acknowledged with its refusal's error code
  };
  struct Refusal {
    std::int32_t errcode = 0;
    std::string errmsg;
  };

  WecomAibotFixture();
  ~WecomAibotFixture();
  WecomAibotFixture(const WecomAibotFixture&) = delete;
  WecomAibotFixture& operator=(const WecomAibotFixture&) = delete;

  std::string url() const;  // "ws://127.0.0.1:<port>"

  void set_subscribe_reply(SubscribeReply reply, std::int32_t errcode = 40001, std::string errmsg = "bad");
  void set_answer_pings(bool answer);
  void set_auto_ack(bool ack);  // replies and active messages acknowledged with 0 on arrival
  // While set, every reply and active message is acknowledged with this refusal instead (auto_ack or not).
  void refuse_replies(std::optional<Refusal> refusal);

  // Sent on the latest connection (nothing when none is open).
  void push_text(std::string text);
  void push_message_callback(std::string req_id, nlohmann::json body);
  void push_disconnected_event(std::string req_id);
  void ack(std::string req_id, std::int32_t errcode = 0, std::optional<std::string> errmsg = std::nullopt);
  void drop();  // closes the latest connection's socket without a Close frame
  // While down, the service closes every new connection before its WebSocket handshake, as a platform
  // that cannot be reached.
  void set_down(bool down);

  std::vector<Received> received() const;
  std::vector<Received> received_with_cmd(const std::string& cmd) const;
  // When the fixture sent the acknowledgement of this req_id (the last one, if several).
  std::optional<std::chrono::steady_clock::time_point> acked_at(const std::string& req_id) const;
  int connections() const;
  // Waits until at least `n` frames with this cmd arrived; false when the limit passed first.
  bool wait_for_cmd(const std::string& cmd, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  bool wait_for_close(int connection, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A message-callback body of a single chat from `user`, with the given msgtype and content member.
nlohmann::json wecom_callback_body(std::string msgid, std::string user, std::string msgtype,
                                   nlohmann::json content,
                                   std::optional<std::string> group_chat = std::nullopt);

}  // namespace tarvo::test
