/*
 * Sorts a frame into one of three outcomes and fills the inbound record for the first. A frame
 * that is no message callback, or whose envelope has a missing or mistyped member, is NotMessage;
 * a well-formed one of an unhandled kind, or media lacking its address or key, is Ignored. The
 * envelope is checked completely before the record is built, so the later steps read its required
 * members without testing them again.
 */
#include "connector/im/wecom/parser.h"

#include <chrono>

#include <fmt/format.h>

#include "logging/logging.h"

namespace tarvo::connector::im::wecom {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::wecom";

// Missing and wrongly typed members both give null; the pointer refers into the object passed in.
const nlohmann::json* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// A member that may be absent or null but, when present, must have the given kind.
bool optional_fits(const nlohmann::json& object, const char* name,
                   bool (nlohmann::json::*kind)() const noexcept) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() || ((*it).*kind)();
}

// A missing section, a missing member and a wrong type all read as an empty string, so the
// caller's single emptiness test covers them.
std::string media_string(const nlohmann::json& media, const char* name) {
  const auto* value = media.is_object() ? string_member(media, name) : nullptr;
  return value ? value->get<std::string>() : std::string();
}

}  // namespace

std::string wecom_default_file_name(const std::optional<std::string>& file_name,
                                    const std::string& message_id, const std::string& message_kind,
                                    std::int64_t now_unix_seconds) {
  // A given name is kept even when it is empty; only an absent one is replaced, so message "m1" at
  // second 50 becomes "m1-50.jpg" for an image and "m1-50.bin" for a file.
  if (file_name) return *file_name;
  return fmt::format("{}-{}.{}", message_id, now_unix_seconds, message_kind == "image" ? "jpg" : "bin");
}

WecomParseOutcome parse_wecom_callback(const std::string& bot_id, const WsFrame& frame,
                                       std::int64_t now_unix_seconds) {
  // An acknowledgement has no cmd, and an empty optional compares unequal to the command, so it
  // leaves here as well.
  if (frame.cmd != WsCmd::AibotMsgCallback || !frame.body) return parse_outcome::NotMessage{};
  const auto& body = *frame.body;
  if (!body.is_object()) return parse_outcome::NotMessage{};
  const auto* msgid = string_member(body, "msgid");
  const auto* chattype = string_member(body, "chattype");
  const auto* msgtype = string_member(body, "msgtype");
  auto from = body.find("from");
  // The "aibotid" must be present as a string, but its value is not used: the record's account
  // comes from the caller's bot id.
  if (!msgid || !string_member(body, "aibotid") || !chattype || !msgtype || from == body.end() ||
      !from->is_object())
    return parse_outcome::NotMessage{};
  const auto* userid = string_member(*from, "userid");
  // These members may be absent or null, but a wrong type rejects the frame: a create_time given
  // as the string "5" makes it NotMessage.
  if (!userid || !optional_fits(*from, "corpid", &nlohmann::json::is_string) ||
      !optional_fits(body, "chatid", &nlohmann::json::is_string) ||
      !optional_fits(body, "create_time", &nlohmann::json::is_number))
    return parse_outcome::NotMessage{};
  bool single = *chattype == "single";
  if (!single && *chattype != "group") return parse_outcome::NotMessage{};

  WecomInboundMessage message;
  message.message_id = msgid->get<std::string>();
  const auto* chatid = string_member(body, "chatid");
  // A one-to-one chat is addressed by the sender's user id, even if a chatid came along. A group
  // uses its chatid, or an empty string when there is none, and the reply key below takes the same
  // value.
  message.chat_id = single ? userid->get<std::string>() : chatid ? chatid->get<std::string>() : std::string();
  message.sender_id = userid->get<std::string>();
  message.sender_name = message.sender_id;
  message.account = bot_id;
  message.reply_key = message.chat_id;
  message.one_to_one = single;

  const auto& kind = msgtype->get_ref<const std::string&>();
  if (kind == "text") {
    const auto* content = json_member_at(body, {"text", "content"});
    // Text content that is missing or not a string still yields a Message, with its text left as
    // it was.
    if (content && content->is_string()) message.text = content->get<std::string>();
    return parse_outcome::Message{std::move(message)};
  }
  if (kind != "image" && kind != "file") return parse_outcome::Ignored{};
  // The media section is stored under a member named like the kind, "image" or "file". When it is
  // missing, the null value made here leads to the empty address and key handled below.
  const auto* found = json_member_at(body, {kind.c_str()});
  const nlohmann::json media = found ? *found : nlohmann::json();
  auto url = media_string(media, "url");
  auto aeskey = media_string(media, "aeskey");
  if (url.empty() || aeskey.empty()) {
    TLOG_WARN(kTarget, "[wecom] {} msg {} missing url or aeskey, ignoring", kind, message.message_id);
    return parse_outcome::Ignored{};
  }
  std::optional<std::string> file_name;
  // A "filename" that is null or not a string leaves the optional empty, so the default name is
  // built.
  if (media.is_object())
    if (const auto* given = string_member(media, "filename")) file_name = given->get<std::string>();
  // The key goes last because the downloader takes everything after the final "@" as the key. The
  // closing flag is true for a file and false for an image.
  message.files.push_back({"wecom://" + url + "@" + aeskey,
                           wecom_default_file_name(file_name, message.message_id, kind, now_unix_seconds),
                           kind == "file"});
  return parse_outcome::Message{std::move(message)};
}

WecomParseOutcome parse_wecom_callback(const std::string& bot_id, const WsFrame& frame) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return parse_wecom_callback(bot_id, frame, static_cast<std::int64_t>(now.count()));
}

}  // namespace tarvo::connector::im::wecom
