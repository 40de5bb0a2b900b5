#pragma once
// The frames of the WeCom AI-bot WebSocket: one JSON object per text message in both directions. Frames
// are written compactly with their members in a fixed order and read in any order; the request ids the
// client makes, and the bodies of the frames it sends, are built here so that every sender agrees.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::connector::im::wecom {

enum class WsCmd {
  AibotSubscribe,
  Ping,
  AibotRespondMsg,
  AibotSendMsg,
  AibotMsgCallback,
  AibotEventCallback,
  AibotUploadMediaInit,
  AibotUploadMediaChunk,
  AibotUploadMediaFinish,
};
const char* ws_cmd_text(WsCmd cmd);
std::optional<WsCmd> parse_ws_cmd(std::string_view text);

struct FrameHeaders {
  std::string req_id;
  // Further members as the peer sent them, written back after "req_id" in the same order and form.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  bool operator==(const FrameHeaders&) const = default;
};

struct WsFrame {
  std::optional<WsCmd> cmd;  // absent: an acknowledgement
  FrameHeaders headers;
  std::optional<nlohmann::json> body;
  std::optional<std::int32_t> errcode;
  std::optional<std::string> errmsg;
  bool operator==(const WsFrame&) const = default;
};

// Compact text: cmd, headers (req_id first), body, errcode, errmsg; absent members left out.
std::string write_ws_frame(const WsFrame& frame);
// Reads one frame; a missing or non-object "headers", a missing "req_id", a member given twice or a
// command outside the known nine is an error.
Result<WsFrame> read_ws_frame(std::string_view text);

// "<prefix>_<unix ms>_<8 of [a-z0-9]>"; `unix_ms` below zero is written as 0.
std::string make_req_id(std::string_view prefix, std::int64_t unix_ms);
// The same with the system's wall clock.
std::string make_req_id(std::string_view prefix);

nlohmann::json subscribe_body(const std::string& bot_id, const std::string& secret);
nlohmann::json respond_markdown_body(const std::string& text);
nlohmann::json send_markdown_body(const std::string& chat_id, const std::string& text);

// A refused request: "errcode=N errmsg=M", M empty when the peer gave none.
std::string describe_ack_failure(std::int32_t errcode, const std::optional<std::string>& errmsg);
// Whether a request's error is the platform's refusal (its acknowledgement with a non-zero errcode), not a
// connection that failed before the platform answered.
bool is_ack_refusal(const Error& error);

// The member at a path of object names, or null where a step is missing or not an object (never throws,
// unlike a JSON pointer into a string or an array).
const nlohmann::json* json_member_at(const nlohmann::json& value, std::initializer_list<const char*> path);

// The AI-bot WebSocket address: TARVO_WECOM_AIBOT_BASE_URL, else the service's own.
std::string wecom_aibot_ws_url();

}  // namespace tarvo::connector::im::wecom
