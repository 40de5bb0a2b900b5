#include "connector/im/dingtalk/bot_message.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "logging/logging.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::dingtalk::stream";

using nlohmann::json;

struct RichSegment {
  enum class Kind { Picture, Text, Other };
  Kind kind = Kind::Other;
  std::string value;  // the picture's download code or the text
};

struct ImContent {
  std::optional<std::string> action_url;
  std::optional<std::string> download_code;
  std::optional<std::string> file_name;
  std::optional<std::string> recognition;
  std::optional<std::vector<RichSegment>> rich_text;
};

struct ImData {
  std::optional<std::string> msgtype;
  std::optional<std::string> text;  // text.content
  std::optional<ImContent> content;
  std::optional<std::string> sender_nick;
  std::optional<std::string> sender_user_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_staff_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> conversation_type;
  std::optional<std::string> robot_code;
  std::optional<std::string> msg_id;
  std::optional<std::string> session_webhook;
};

// False when the member is there with another type than a string (null counts as absent).
bool read_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::vector<RichSegment>> read_rich_text(const json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<RichSegment> segments;
  for (const auto& item : array) {
    if (!item.is_object()) return std::nullopt;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) return std::nullopt;
    RichSegment segment;
    const std::string& name = type->get_ref<const std::string&>();
    const char* key = name == "picture" ? "downloadCode" : name == "text" ? "text" : nullptr;
    if (key) {
      auto value = item.find(key);
      if (value == item.end() || !value->is_string()) return std::nullopt;
      segment.kind = name == "picture" ? RichSegment::Kind::Picture : RichSegment::Kind::Text;
      segment.value = value->get<std::string>();
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::optional<ImData> read_im_data(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  ImData d;
  if (!read_text(o, "msgtype", d.msgtype) || !read_text(o, "senderNick", d.sender_nick) ||
      !read_text(o, "senderUserId", d.sender_user_id) || !read_text(o, "senderId", d.sender_id) ||
      !read_text(o, "senderStaffId", d.sender_staff_id) ||
      !read_text(o, "conversationId", d.conversation_id) ||
      !read_text(o, "conversationType", d.conversation_type) || !read_text(o, "robotCode", d.robot_code) ||
      !read_text(o, "msgId", d.msg_id) || !read_text(o, "sessionWebhook", d.session_webhook))
    return std::nullopt;
  if (auto text = o.find("text"); text != o.end() && !text->is_null()) {
    if (!text->is_object()) return std::nullopt;
    auto content = text->find("content");
    if (content == text->end() || !content->is_string()) return std::nullopt;
    d.text = content->get<std::string>();
  }
  if (auto content = o.find("content"); content != o.end() && !content->is_null()) {
    if (!content->is_object()) return std::nullopt;
    ImContent c;
    if (!read_text(*content, "biz_custom_action_url", c.action_url) ||
        !read_text(*content, "downloadCode", c.download_code) ||
        !read_text(*content, "fileName", c.file_name) || !read_text(*content, "recognition", c.recognition))
      return std::nullopt;
    if (auto rich = content->find("richText"); rich != content->end() && !rich->is_null()) {
      c.rich_text = read_rich_text(*rich);
      if (!c.rich_text) return std::nullopt;
    }
    d.content = std::move(c);
  }
  return d;
}

bool blank(const std::optional<std::string>& text) { return !text || unicode::trim(*text).empty(); }

DingtalkBotMessageOutcome forward_or_ignore(ImData d, std::string_view default_robot_code, std::string text,
                                            std::vector<shared::ImInboundFile> files) {
  if (unicode::trim(text).empty() && files.empty()) return bot_outcome::Ignore{};
  auto sender = d.sender_user_id ? d.sender_user_id : d.sender_staff_id ? d.sender_staff_id : d.sender_id;
  if (!sender) return bot_outcome::Ignore{};
  const bool group = d.conversation_type == std::optional<std::string>("2");
  if (group && !d.conversation_id) return bot_outcome::Ignore{};
  shared::ImInboundMessage m;
  m.message_id = d.msg_id.value_or("");
  m.chat_id = group ? *d.conversation_id : *sender;
  m.sender_id = *sender;
  m.sender_name = d.sender_nick.value_or(*sender);
  m.text = std::move(text);
  m.account = d.robot_code ? *d.robot_code : std::string(default_robot_code);
  m.reply_key = m.chat_id;
  m.files = std::move(files);
  m.extra1 = m.message_id;
  m.extra2 = d.conversation_id;
  m.extra3 = d.session_webhook;
  m.one_to_one = !group;
  return bot_outcome::Forward{std::move(m)};
}

std::string debug_optional(const std::optional<std::string>& id) {
  return id ? "Some(" + json(*id).dump() + ")" : std::string("None");
}

}  // namespace

bool is_dingtalk_document_link(std::string_view url) {
  return url.find("yunpan") != std::string_view::npos || url.find("/doc") != std::string_view::npos ||
         url.find("previewDentry") != std::string_view::npos;
}

DingtalkBotMessageOutcome parse_dingtalk_bot_message(std::string_view default_robot_code,
                                                     std::string_view payload) {
  auto parsed = read_im_data(payload);
  if (!parsed) return bot_outcome::Ignore{};
  ImData d = std::move(*parsed);
  const std::string type = d.msgtype.value_or("");
  const std::string id_text = d.msg_id.value_or("unknown");
  if (type == "text") {
    if (!d.text) return bot_outcome::Ignore{};
    std::string text = *d.text;
    return forward_or_ignore(std::move(d), default_robot_code, std::move(text), {});
  }
  if (type == "file" || type == "picture") {
    if (!d.content || blank(d.content->download_code)) return bot_outcome::Ignore{};
    shared::ImInboundFile file;
    file.reference = *d.content->download_code;
    file.is_file = type == "file";
    if (type == "file")
      file.file_name = blank(d.content->file_name) ? "file_" + id_text + ".bin" : *d.content->file_name;
    else
      file.file_name = "image_" + id_text + "_0.jpg";
    return forward_or_ignore(std::move(d), default_robot_code, "", {std::move(file)});
  }
  if (type == "audio") {
    if (!d.content || blank(d.content->recognition)) return bot_outcome::Ignore{};
    std::string text(unicode::trim(*d.content->recognition));
    return forward_or_ignore(std::move(d), default_robot_code, std::move(text), {});
  }
  if (type == "richText") {
    if (!d.content || !d.content->rich_text) return bot_outcome::Ignore{};
    std::string text;
    std::vector<shared::ImInboundFile> files;
    const auto& segments = *d.content->rich_text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      if (s.kind == RichSegment::Kind::Text && !unicode::trim(s.value).empty()) {
        if (!text.empty()) text += ' ';
        text += unicode::trim(s.value);
      } else if (s.kind == RichSegment::Kind::Picture && !unicode::trim(s.value).empty()) {
        files.push_back(shared::ImInboundFile{s.value, "image_" + id_text + "_" + std::to_string(i) + ".jpg", false});
      }
    }
    return forward_or_ignore(std::move(d), default_robot_code, std::move(text), std::move(files));
  }
  if (type == "interactiveCard") {
    const std::string link = d.content ? d.content->action_url.value_or("") : std::string();
    if (is_dingtalk_document_link(link) && d.session_webhook)
      return bot_outcome::Reply{*d.session_webhook, kDocumentLinkAnswer};
    return bot_outcome::Ignore{};
  }
  TLOG_WARN(kTarget, "[dingtalk-stream] drop unknown msgtype={} msgId={}", type, debug_optional(d.msg_id));
  return bot_outcome::Ignore{};
}

}  // namespace tarvo::connector::im::dingtalk
