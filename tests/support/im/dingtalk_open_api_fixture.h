#pragma once
// A loopback DingTalk open platform for tests (HTTP on 127.0.0.1, a port the system picks): it issues app
// access tokens on POST /v1.0/oauth2/accessToken ({"accessToken","expireIn"}), and answers the card calls
// (POST /v1.0/card/instances, POST /v1.0/card/instances/deliver, PUT /v1.0/card/instances, PUT
// /v1.0/card/streaming) and the thinking reaction (POST /v1.0/robot/emotion/{reply,recall}) with 200 when
// they carry an issued token in "x-acs-dingtalk-access-token", else 401. A chat's session webhook (POST
// /robot/sendBySession?session=<id>) takes a JSON message and answers {"errcode":0,"errmsg":"ok"}, or errcode
// 40035 for a body that is no JSON object with a "msgtype". An answer can be scripted per call,
// and a call can be held open until the test releases it. Every request is recorded. A group the robot was
// removed from refuses it as the platform does: a card delivered there, and every update of a card
// delivered there before, is answered 400 {"code":"chatbotNotInstall","message":"机器人未安装",...}, and
// the group's session webhook (the session named by the group's conversation id) errcode 400106.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

class DingtalkOpenApiFixture {
 public:
  DingtalkOpenApiFixture();
  ~DingtalkOpenApiFixture();
  DingtalkOpenApiFixture(const DingtalkOpenApiFixture&) = delete;
  DingtalkOpenApiFixture& operator=(const DingtalkOpenApiFixture&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // The next tokens' lifetime; none answers without "expireIn". Default 7200.
  void set_token_lifetime(std::optional<std::uint64_t> seconds);
  // The token answer's status and body instead of a token, until cleared (status 0).
  void set_token_failure(int status, std::string body = {});
  // An outage of the open API, or its end: while down every card call and session-webhook post is answered
  // 503 and nothing reaches the chat (requests() leaves those calls out); the token and the stream stay up.
  void set_down(bool down);
  // Answers `method` `path` with this status and body instead of 200 "{}" (status 0 clears it).
  void set_answer(const std::string& method, const std::string& path, int status, std::string body = {});
  // The next call of `method` `path` (after those answer_next scripted before) is answered with this status
  // and body, once; later calls as before.
  void answer_next(const std::string& method, const std::string& path, int status, std::string body);
  // Holds the answers of `method` `path` until release(), only of bodies that contain `body_part` when it is
  // given; held() counts those waiting.
  void hold(const std::string& method, const std::string& path, std::string body_part = {});
  void release();
  std::size_t held() const;
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // The stream open (POST /v1.0/gateway/connections/open) answers {"endpoint": endpoint, "ticket": "tk-<n>"};
  // set_answer scripts a refusal instead.
  void set_stream_endpoint(std::string endpoint);

  // The robot removed from the group `conversation_id` (false), or added to it again (true).
  void set_robot_in_group(const std::string& conversation_id, bool in_group);

  // The session webhook address of chat `session`, as a bot message carries it in "sessionWebhook".
  std::string session_webhook(const std::string& session) const;

  // Requests received for `method` `path` (all of them when both are empty), in order.
  std::vector<TestRequest> requests(const std::string& method = {}, const std::string& path = {}) const;
  std::size_t token_requests() const;
  // Waits until `n` requests of `method` `path` have arrived; false on the deadline.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  HttpTestServer server_;
};

}  // namespace tarvo::test
