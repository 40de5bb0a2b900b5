#include "connector/im/dingtalk/stream.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tarvo::connector::im::dingtalk {

namespace {

using nlohmann::json;

// A member that is a string, absent or null; another type fails naming the record.
Result<std::optional<std::string>> optional_string(const json& object, const char* key, const char* record) {
  auto it = object.find(key);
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
  auto data = optional_string(*parsed, "data", "struct StreamFrame");
  if (!data) return fail(data.error());
  frame.data = std::move(*data);
  return frame;
}

std::string write_stream_ack(const StreamFrame& frame) {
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
  return json{{"msgtype", "text"}, {"text", {{"content", text}}}}.dump();
}

std::string session_webhook_markdown_title(std::string_view markdown) {
  std::string_view rest = markdown;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::string title;
    for (char c : line)
      if (c != '#' && c != '*' && c != '`' && c != '>' && c != '|' && c != '\r') title += c;
    const auto first = title.find_first_not_of(" \t-");
    if (first == std::string::npos) continue;
    title = title.substr(first);
    while (!title.empty() && (title.back() == ' ' || title.back() == '\t')) title.pop_back();
    // At most 64 characters, cut on a UTF-8 boundary.
    std::size_t count = 0, at = 0;
    while (at < title.size() && count < 64) {
      const auto lead = static_cast<unsigned char>(title[at]);
      at += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      ++count;
    }
    return title.substr(0, std::min(at, title.size()));
  }
  return "回复";
}

std::string write_session_webhook_markdown(std::string_view markdown) {
  return json{{"msgtype", "markdown"},
              {"markdown", {{"title", session_webhook_markdown_title(markdown)}, {"text", markdown}}}}
      .dump();
}

}  // namespace tarvo::connector::im::dingtalk
