/*
 * Converts between WebSocket text and WsFrame, and builds the request ids, bodies and failure
 * texts that go with the frames. Reading checks the envelope strictly but leaves the body's
 * content to its consumers, who walk it with the path lookup. Refusals travel as plain error text:
 * one function writes the errcode into it and another parses it back out, so the two must keep the
 * same format.
 */
#include "connector/im/wecom/frames.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "connector/im/shared/answer_classes.h"
#include "connector/im/wecom/answer_classes.h"
#include "platform/environment.h"

namespace tarvo::connector::im::wecom {

namespace {

// Indexed by the enumerator's value and searched for the reverse, so the order must match WsCmd. A
// new command needs its enumerator, its text at the same position and a larger size; an entry left
// out would be a null pointer that the search then compares.
constexpr std::array<const char*, 9> kCmdTexts = {
    "aibot_subscribe",           "ping",
    "aibot_respond_msg",         "aibot_send_msg",
    "aibot_msg_callback",        "aibot_event_callback",
    "aibot_upload_media_init",   "aibot_upload_media_chunk",
    "aibot_upload_media_finish",
};

constexpr const char* kDefaultAibotUrl = "wss://openws.work.weixin.qq.com";

// Absent and null read alike for every optional member.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

const char* ws_cmd_text(WsCmd cmd) { return kCmdTexts[static_cast<std::size_t>(cmd)]; }

// The match is exact and case-sensitive; "PING" gives nullopt, which the frame reader turns into
// an error.
std::optional<WsCmd> parse_ws_cmd(std::string_view text) {
  for (std::size_t i = 0; i < kCmdTexts.size(); ++i)
    if (text == kCmdTexts[i]) return static_cast<WsCmd>(i);
  return std::nullopt;
}

std::string write_ws_frame(const WsFrame& frame) {
  // The ordered type keeps insertion order, so the order of the assignments below is the order on
  // the wire.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (frame.cmd) out["cmd"] = ws_cmd_text(*frame.cmd);
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  headers["req_id"] = frame.headers.req_id;
  // A "req_id" among the extra members is skipped, or it would overwrite the one set above.
  for (const auto& [name, value] : frame.headers.extra.items())
    if (name != "req_id") headers[name] = value;
  out["headers"] = std::move(headers);
  // The body is of the sorted JSON type and crosses to the ordered one through text, so its own
  // members come out alphabetically: chatid, markdown, msgtype.
  if (frame.body) out["body"] = nlohmann::ordered_json::parse(to_json_text(*frame.body));
  if (frame.errcode) out["errcode"] = *frame.errcode;
  if (frame.errmsg) out["errmsg"] = *frame.errmsg;
  return to_json_text(out);
}

Result<WsFrame> read_ws_frame(std::string_view text) {
  auto parsed = parse_json_ordered(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const auto& root = *parsed;
  if (!root.is_object()) return tl::unexpected(Error("frame is not a JSON object"));
  WsFrame frame;
  if (const auto* cmd = member(root, "cmd")) {
    if (!cmd->is_string()) return tl::unexpected(Error("invalid type for `cmd`: expected a string"));
    auto known = parse_ws_cmd(cmd->get_ref<const std::string&>());
    if (!known)
      return tl::unexpected(Error(fmt::format("unknown variant `{}`", cmd->get_ref<const std::string&>())));
    frame.cmd = *known;
  }
  // Looked up directly and not through the helper, so a null "headers" is refused as a wrong type,
  // whereas a null cmd, body, errcode or errmsg counts as absent.
  auto headers = root.find("headers");
  if (headers == root.end()) return tl::unexpected(Error("missing field `headers`"));
  if (!headers->is_object()) return tl::unexpected(Error("invalid type for `headers`: expected an object"));
  auto req_id = headers->find("req_id");
  if (req_id == headers->end()) return tl::unexpected(Error("missing field `req_id`"));
  if (!req_id->is_string()) return tl::unexpected(Error("invalid type for `req_id`: expected a string"));
  frame.headers.req_id = req_id->get<std::string>();
  for (const auto& [name, value] : headers->items())
    if (name != "req_id") frame.headers.extra[name] = value;
  if (const auto* body = member(root, "body")) frame.body = nlohmann::json::parse(to_json_text(*body));
  if (const auto* code = member(root, "errcode")) {
    // Unsigned values are tested first and as unsigned: 18446744073709551615 read as a signed
    // 64-bit number would become -1 and seem to fit. A fractional form such as 1.0 is refused too.
    bool fits = code->is_number_unsigned() ? code->get<std::uint64_t>() <= INT32_MAX
                : code->is_number_integer()
                    ? code->get<std::int64_t>() >= INT32_MIN && code->get<std::int64_t>() <= INT32_MAX
                    : false;
    if (!fits) return tl::unexpected(Error("invalid value for `errcode`: expected i32"));
    frame.errcode = static_cast<std::int32_t>(code->get<std::int64_t>());
  }
  if (const auto* msg = member(root, "errmsg")) {
    if (!msg->is_string()) return tl::unexpected(Error("invalid type for `errmsg`: expected a string"));
    frame.errmsg = msg->get<std::string>();
  }
  return frame;
}

std::string make_req_id(std::string_view prefix, std::int64_t unix_ms) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(8, 'a');
  for (auto& c : suffix) c = kAlphabet[pick(generator)];
  // The prefix "ping" at 1500 gives "ping_1500_" and eight random characters; a time of -5 is
  // written as 0.
  return fmt::format("{}_{}_{}", prefix, unix_ms < 0 ? 0 : unix_ms, suffix);
}

std::string make_req_id(std::string_view prefix) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return make_req_id(prefix, static_cast<std::int64_t>(ms));
}

nlohmann::json subscribe_body(const std::string& bot_id, const std::string& secret) {
  return {{"bot_id", bot_id}, {"secret", secret}};
}

// The double braces matter: a list of name and value pairs becomes an object, while a single
// {"content", text} would become a two-element array.
nlohmann::json respond_markdown_body(const std::string& text) {
  return {{"msgtype", "markdown"}, {"markdown", {{"content", text}}}};
}

nlohmann::json send_markdown_body(const std::string& chat_id, const std::string& text) {
  return {{"chatid", chat_id}, {"msgtype", "markdown"}, {"markdown", {{"content", text}}}};
}

namespace {
// Shared by the writer and the reader of the refusal text; an error whose message has other words
// in front of it is no longer recognised as a refusal.
constexpr std::string_view kAckRefusalPrefix = "errcode=";
}  // namespace

std::string describe_ack_failure(std::int32_t errcode, const std::optional<std::string>& errmsg) {
  return fmt::format("{}{} errmsg={}", kAckRefusalPrefix, errcode, errmsg.value_or(""));
}

bool is_ack_refusal(const Error& error) {
  // The acknowledgement's errcode, read back from the failure's text, classed by the platform's table.
  const std::string& text = error.message();
  if (!text.starts_with(kAckRefusalPrefix)) return false;
  std::int32_t code = 0;
  const char* begin = text.data() + kAckRefusalPrefix.size();
  // Parsing stops at the first character after the number: "errcode=7 errmsg=busy" gives 7. No
  // digits, or a value beyond 32 bits, counts as no refusal.
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), code);
  if (ec != std::errc{} || end == begin) return false;
  const shared::AnswerClass answer = wecom_ack_class(code);
  // Only these two classes count; a code that the table puts in another class gives false even
  // though the platform did answer.
  return answer == shared::AnswerClass::RefusedMessage || answer == shared::AnswerClass::RefusedChannel;
}

// The result points into `value` and lives no longer than it does. An empty path gives `value`
// itself, and a member holding JSON null is returned as a pointer to that null, so callers still
// check the type.
const nlohmann::json* json_member_at(const nlohmann::json& value, std::initializer_list<const char*> path) {
  const nlohmann::json* at = &value;
  for (const char* name : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string wecom_aibot_ws_url() {
  // A variable set to the empty string counts as unset.
  auto set = platform::env_var("TARVO_WECOM_AIBOT_BASE_URL");
  return set && !set->empty() ? *set : kDefaultAibotUrl;
}

}  // namespace tarvo::connector::im::wecom
