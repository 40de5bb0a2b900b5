#pragma once
// The wire of DingTalk's stream mode: the open request that asks for a connection, its answer (endpoint
// and ticket), the WebSocket address, the JSON text frames the server pushes, the acknowledgements the
// client sends back, and the text body posted to a message's session webhook. All JSON written here is
// compact with its keys in ascending order.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kStreamOpenPath = "/v1.0/gateway/connections/open";
inline constexpr const char* kBotMessageTopic = "/v1.0/im/bot/messages/get";

struct StreamOpenResponse {
  std::string endpoint;
  std::string ticket;
  bool operator==(const StreamOpenResponse&) const = default;
};

struct StreamHeaders {
  std::optional<std::string> topic;
  std::optional<std::string> message_id;
  bool operator==(const StreamHeaders&) const = default;
};

struct StreamFrame {
  std::string type;  // "SYSTEM", "EVENT", "CALLBACK"
  StreamHeaders headers;
  std::optional<std::string> data;
  bool operator==(const StreamFrame&) const = default;
};

// What the client does with a frame.
enum class StreamFrameKind { Connected, Registered, Ping, Disconnect, Event, Callback, Unused };
StreamFrameKind stream_frame_kind(const StreamFrame& frame);

// {"clientId","clientSecret","subscriptions":[EVENT "*", CALLBACK bot messages],"ua":"tarvo/1.0"}.
std::string write_stream_open_request(std::string_view app_key, std::string_view app_secret);
Result<StreamOpenResponse> read_stream_open_response(std::string_view body);
// endpoint + "?ticket=" + ticket, nothing escaped.
std::string stream_websocket_address(std::string_view endpoint, std::string_view ticket);
Result<StreamFrame> read_stream_frame(std::string_view text);
// The acknowledgement of `frame`: a ping's echoes its data, an event's or callback's carries none.
std::string write_stream_ack(const StreamFrame& frame);
// {"msgtype":"text","text":{"content":text}}.
std::string write_session_webhook_text(std::string_view text);

}  // namespace tarvo::connector::im::dingtalk
