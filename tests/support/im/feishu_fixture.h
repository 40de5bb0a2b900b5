#pragma once
// A loopback Feishu open platform for tests: the long-connection endpoint (scripted answers: the
// WebSocket address, HTTP 401, an error code, a body that is not JSON), the long-connection WebSocket
// speaking the platform's protobuf frames (encoded and decoded by protobuf's own codec, not the
// connector's), and message resources with scripted statuses. Everything it receives is recorded with
// its arrival time. HTTP on one server, the WebSocket on its own thread; both on 127.0.0.1, port 0.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

// One frame as the fixture sends or decoded it.
struct FeishuTestFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  std::optional<std::string> header(const std::string& key) const;
};

// Encodes with protobuf's codec; decodes likewise (nothing when the bytes do not parse as a frame with
// every required field).
std::string encode_feishu_test_frame(const FeishuTestFrame& frame);
std::optional<FeishuTestFrame> decode_feishu_test_frame(const std::string& bytes);

class FeishuFixture {
 public:
  enum class EndpointReply { Ok, Http401, Code1, Code99991663, NotJson };
  struct WsReceived {
    int connection = 0;
    std::string bytes;
    std::optional<FeishuTestFrame> frame;  // none when protobuf could not parse it
    std::chrono::steady_clock::time_point at;
  };
  struct Resource {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
  };

  FeishuFixture();
  ~FeishuFixture();
  FeishuFixture(const FeishuFixture&) = delete;
  FeishuFixture& operator=(const FeishuFixture&) = delete;

  std::string api_base() const;  // "http://127.0.0.1:<port>"
  std::string ws_url() const;    // what the endpoint hands out
  HttpTestServer& http();

  // Answers of the endpoint: queued ones first, then the standing one.
  void set_endpoint_reply(EndpointReply reply);
  void queue_endpoint_reply(EndpointReply reply);
  // The ClientConfig of the endpoint answer; none leaves the member out.
  void set_client_config(std::optional<nlohmann::json> config);
  std::vector<TestRequest> endpoint_requests() const;
  bool wait_for_endpoint_requests(std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Answers of GET /open-apis/im/v1/messages/<message>/resources/<key>, one per request, the last kept.
  void script_resource(const std::string& message_id, const std::string& key, std::vector<Resource> answers);
  // POST /open-apis/auth/v3/tenant_access_token/internal answers this token (or this status and body).
  void set_tenant_token(std::string token, int status = 200, std::string body = {});

  // An outage of the open API, or its end: while down every message send and CardKit call is answered 503
  // and nothing of it reaches the chat (the long connection and the token stay up).
  void set_down(bool down);
  // POST /open-apis/im/v1/messages: answered {"code":0,...} unless a status and body are set.
  void set_message_reply(int status, std::string body);
  // The JSON bodies of the messages posted so far, each with "receive_id_type" from the query added.
  std::vector<nlohmann::json> sent_messages() const;
  bool wait_for_sent_messages(std::size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The bot removed from the chat `chat_id` (false), or added to it again (true). Removed, a message to the
  // chat and every CardKit update of a card delivered there are answered as the platform does: status 400,
  // {"code":230002,"msg":"Bot/User can NOT be out of the chat."}.
  void set_bot_in_chat(const std::string& chat_id, bool in_chat);

  // CardKit: a create answers a new card id ("card_1", "card_2", …); PUTs (content and full updates) and
  // PATCHes answer code 0 unless codes are queued for them (a code with status 400, one per call). As the
  // platform does, a card takes its updates' "sequence" numbers only increasing (a number not above the
  // last one it took is answered 400, code 300317), and the text of its streaming element only while its
  // streaming mode is on (as created, or as its settings last set it; else 400, code 300309).
  void queue_card_update_codes(std::vector<std::int64_t> codes);
  // While held, a settings PATCH that ends a card's streaming mode is taken (the card's state changes) but
  // its answer waits until released, or until the client has gone.
  void hold_card_ends(bool held);
  // While held, a card's delivery (an interactive message) is taken (the chat shows the card) but its answer
  // waits until released, or until the client has gone; card_deliveries_held counts those held so far.
  void hold_card_deliveries(bool held);
  int card_deliveries_held() const;
  // While `text` is not empty, a text message holding it is taken (the chat shows it) but its answer waits
  // until this is called with an empty text, or until the client has gone; texts_held counts those held.
  // A message sent with a "uuid" the fixture sent one under before is answered with that message and not
  // sent again, as the platform does within the hour.
  void hold_texts_holding(std::string text);
  int texts_held() const;
  // The CardKit requests and the interactive messages, in arrival order.
  std::vector<TestRequest> card_requests() const;
  bool wait_for_card_requests(std::size_t n,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // On the latest WebSocket connection.
  void push_frame(const FeishuTestFrame& frame);
  void push_binary(std::string bytes);
  void push_ping(std::string payload);
  void close_ws();  // a Close without a code
  void drop_ws();   // the socket closed without a Close
  int ws_connections() const;
  std::vector<WsReceived> ws_received() const;  // binary messages from the client
  std::vector<std::string> ws_pongs() const;    // payloads of the client's Pongs
  std::size_t ws_pings() const;
  bool ws_closed_by_client(int connection) const;
  bool wait_for_ws(std::function<bool()> done,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_ws_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_ws_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A data frame carrying one "im.message.receive_v1" event.
FeishuTestFrame feishu_message_frame(std::uint64_t seq_id, const nlohmann::json& event,
                                     const std::string& message_id = "msg-frame");
// The event of a message; `content` is the message content object, sent as its JSON text.
nlohmann::json feishu_message_event(const std::string& message_id, const std::string& chat_type,
                                    const std::string& chat_id, const std::string& open_id,
                                    const std::string& message_type, const nlohmann::json& content,
                                    std::optional<std::string> create_time = std::nullopt);

}  // namespace tarvo::test
