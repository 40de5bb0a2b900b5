/*
 * Translates between DingTalk's stream protocol and plain structs, with no network access and no
 * state of its own. A connection starts with the open request, whose response gives the endpoint
 * and ticket that form the websocket address. Each text received there is then read into a frame,
 * sorted by kind and answered with an acknowledgement built from that same frame. Malformed input
 * comes back as a failed result naming the field or record where it can.
 */
#include "connector/im/dingtalk/stream.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tarvo::connector::im::dingtalk {

namespace {

using nlohmann::json;

// A member that is a string, absent or null; another type fails naming the record.
Result<std::optional<std::string>> optional_string(const json& object, const char* key, const char* record) {
  auto it = object.find(key);
  // Null counts as absent here, while required_string refuses null as a wrong type.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected " + record);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_string(const json& object, const char* key, const char* record) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "` in " + record);
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected " + record);
  return it->get<std::string>();
}

}  // namespace

// The type decides first: EVENT and CALLBACK frames get their kind whatever their topic, and only
// SYSTEM frames are told apart by it. Matching is case-sensitive, so a SYSTEM frame with topic
// "PING" or with none is Unused, not an error.
StreamFrameKind stream_frame_kind(const StreamFrame& frame) {
  if (frame.type == "EVENT") return StreamFrameKind::Event;
  if (frame.type == "CALLBACK") return StreamFrameKind::Callback;
  if (frame.type != "SYSTEM" || !frame.headers.topic) return StreamFrameKind::Unused;
  const std::string& topic = *frame.headers.topic;
  if (topic == "CONNECTED") return StreamFrameKind::Connected;
  if (topic == "REGISTERED") return StreamFrameKind::Registered;
  if (topic == "ping") return StreamFrameKind::Ping;
  if (topic == "disconnect") return StreamFrameKind::Disconnect;
  return StreamFrameKind::Unused;
}

std::string write_stream_open_request(std::string_view app_key, std::string_view app_secret) {
  const json body = {
      {"clientId", app_key},
      {"clientSecret", app_secret},
      {"subscriptions", json::array({json{{"topic", "*"}, {"type", "EVENT"}},
                                     json{{"topic", kBotMessageTopic}, {"type", "CALLBACK"}}})},
      {"ua", "tarvo/1.0"}};
  return body.dump();
}

Result<StreamOpenResponse> read_stream_open_response(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct StreamOpenResponse");
  auto endpoint = required_string(*parsed, "endpoint", "struct StreamOpenResponse");
  if (!endpoint) return fail(endpoint.error());
  auto ticket = required_string(*parsed, "ticket", "struct StreamOpenResponse");
  if (!ticket) return fail(ticket.error());
  return StreamOpenResponse{std::move(*endpoint), std::move(*ticket)};
}

std::string stream_websocket_address(std::string_view endpoint, std::string_view ticket) {
  std::string address(endpoint);
  address += "?ticket=";
  address += ticket;
  return address;
}

// Only `type` and a `headers` object are required. A type this code does not know still reads well
// and becomes Unused later, so a new kind of frame does not turn into a read error.
Result<StreamFrame> read_stream_frame(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct StreamFrame");
  StreamFrame frame;
  auto type = required_string(*parsed, "type", "struct StreamFrame");
  if (!type) return fail(type.error());
  frame.type = std::move(*type);
  auto headers = parsed->find("headers");
  if (headers == parsed->end()) return fail("missing field `headers` in struct StreamFrame");
  if (!headers->is_object()) return fail("invalid type for `headers`: expected struct StreamHeaders");
  auto topic = optional_string(*headers, "topic", "struct StreamHeaders");
  if (!topic) return fail(topic.error());
  auto message_id = optional_string(*headers, "messageId", "struct StreamHeaders");
  if (!message_id) return fail(message_id.error());
  frame.headers = StreamHeaders{std::move(*topic), std::move(*message_id)};
  // The payload stays the text it arrived as and is not parsed here; a `data` member that is an
  // object instead of a string fails the whole frame.
  auto data = optional_string(*parsed, "data", "struct StreamFrame");
  if (!data) return fail(data.error());
  frame.data = std::move(*data);
  return frame;
}

std::string write_stream_ack(const StreamFrame& frame) {
  // A ping gets its own data back, so a ping carrying "abc" is answered with "abc"; any other
  // frame is answered with an empty string.
  const bool ping = stream_frame_kind(frame) == StreamFrameKind::Ping;
  const json ack = {
      {"code", 200},
      {"data", ping ? frame.data.value_or("") : std::string()},
      {"headers",
       {{"contentType", "application/json"},
        {"messageId", frame.headers.message_id ? json(*frame.headers.message_id) : json(nullptr)}}},
      {"message", "OK"}};
  return ack.dump();
}

std::string write_session_webhook_text(std::string_view text) {
  // The double braces around "content" make it an object; with single braces the library would
  // build an array of two strings. The text must be valid UTF-8, since dump() throws on anything
  // else.
  return json{{"msgtype", "text"}, {"text", {{"content", text}}}}.dump();
}

}  // namespace tarvo::connector::im::dingtalk
