/*
 * Turns one data frame of the long connection into work for the rest of the connector and decides
 * when that frame is acknowledged. The dispatch picks a path from the frame's type header and, for
 * events, from the event_type in the JSON. The message path builds an inbound message, drops
 * duplicates, forwards the rest and waits for a receipt before the ack goes out. The card path
 * queues a job and waits, up to a deadline, for the answer its ack carries. The flattening
 * functions at the end keep no state and turn message contents into text and attachments.
 */
#include "connector/im/feishu/events.h"

#include "common/async/oneshot.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "connector/im/shared/inbound_receipt.h"
#include "logging/logging.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::feishu::stream";

using nlohmann::json;

// Log form that keeps a missing header (None) apart from an empty one (Some with empty quotes).
std::string optional_text_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

// The result points into root, so it dangles once root is destroyed or moved from. The contains
// check comes first because at() throws on a path that does not exist, and the pointer text itself
// must be empty or start with a slash or its constructor throws.
const json* at_pointer(const json& root, const char* pointer) {
  json::json_pointer ptr(pointer);
  if (!root.contains(ptr)) return nullptr;
  return &root.at(ptr);
}

// A value of another type, such as a number, reads as none, just like a missing one.
std::optional<std::string> text_at(const json& root, const char* pointer) {
  const json* value = at_pointer(root, pointer);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A member of the content object as a text; a content that is not an object has no members.
std::optional<std::string> member_text(const json& content, const char* name) {
  if (!content.is_object()) return std::nullopt;
  auto it = content.find(name);
  if (it == content.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// Tells an absent element ("missing") from an explicit JSON null ("null"). The results are string
// literals, so they outlive the JSON they describe.
const char* value_kind(const json* value) {
  if (!value) return "missing";
  switch (value->type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    // Signed, unsigned and floating values are separate types in nlohmann and all end here.
    default:
      return "number";
  }
}

// The element under /event/<path>, or under /<path> when the first does not exist.
const json* card_member(const json& event, const char* event_pointer, const char* top_pointer) {
  if (const json* v = at_pointer(event, event_pointer)) return v;
  return at_pointer(event, top_pointer);
}

async::Task<void> send_plain_ack(Pbbp2Frame frame, net::WsClient ws) {
  Pbbp2Frame ack = build_feishu_ack_frame(frame, nullptr);
  co_await send_feishu_ack(std::move(ws), std::move(ack));
}

// Whether the frame is to be acknowledged: every message is, but one whose receipt a stop cut short.
async::Task<bool> message_path(json event, std::shared_ptr<FeishuDispatchInputs> inputs) {
  // Points into event, which this coroutine owns by value, so it stays valid across the awaits
  // below.
  const json* body = at_pointer(event, "/event");
  std::optional<shared::ImInboundMessage> built;
  if (body) {
    auto message_id = text_at(*body, "/message/message_id");
    auto chat_type = text_at(*body, "/message/chat_type");
    auto chat_id = text_at(*body, "/message/chat_id");
    auto open_id = text_at(*body, "/sender/sender_id/open_id");
    auto message_type = text_at(*body, "/message/message_type");
    auto content_text = text_at(*body, "/message/content");
    std::optional<json> content;
    if (content_text) {
      // The content is JSON text inside a JSON string, so it needs a second parse. The false
      // argument turns exceptions off; bad text gives a discarded value and leaves content empty.
      json parsed = json::parse(*content_text, nullptr, false);
      if (!parsed.is_discarded()) content = std::move(parsed);
    }
    // All of these are required, and a chat_type other than group or p2p makes the message
    // unreadable. The create_time is optional and is read separately below.
    if (message_id && chat_type && (*chat_type == "group" || *chat_type == "p2p") && chat_id && open_id &&
        !open_id->empty() && message_type && content) {
      auto [text, files] = feishu_message_content_to_text(*message_type, *content, *message_id);
      shared::ImInboundMessage message;
      if (auto created = text_at(*body, "/message/create_time"))
        message.time_ms = parse_feishu_decimal(*created);
      message.message_id = *message_id;
      message.chat_id = *chat_id;
      message.sender_id = *open_id;
      // No name is looked up here, so the open id stands in for it.
      message.sender_name = *open_id;
      message.text = std::move(text);
      message.reply_key = *chat_id;
      message.files = std::move(files);
      message.extra1 = *message_id;  // the source message id
      message.extra2 = *chat_id;     // the conversation id
      message.one_to_one = *chat_type == "p2p";
      built = std::move(message);
    }
  }
  // An unreadable message is still acknowledged, since a redelivery would bring the same content
  // and fail again.
  if (!built) {
    TLOG_WARN(kTarget, "[feishu-stream] im.message.receive_v1 parse failed");
    co_return true;
  }
  // A duplicate stops here but is acknowledged too, or the platform would go on delivering it.
  if (!co_await shared::dedup_check_and_insert(*inputs->dedup, built->message_id)) {
    TLOG_DEBUG(kTarget, "[feishu-stream] duplicate msg_id {} (connector-level dedup)", built->message_id);
    co_return true;
  }
  // Logged before the send below, which moves the message away. The length of the text is logged,
  // not the text.
  TLOG_DEBUG(kTarget, "[feishu-stream] forwarding msg_id={} chat_type={} text_len={}", built->message_id,
             built->one_to_one ? "Private" : "Group", built->text.size());
  auto [receipt, confirmed] = shared::make_inbound_receipt();
  // The receipt travels inside the message and must be attached before the send; its other half
  // stays here to be awaited.
  built->receipt = std::move(receipt);
  auto sent = co_await inputs->inbound.send(std::move(*built));
  if (!sent) {
    TLOG_WARN(kTarget, "[feishu-stream] message_tx closed: channel closed");
    co_return true;
  }
  // The wait ends with the receipt, after kInboundReceiptWait, or on cancel. A recorded message
  // gives true, and a plain timeout gives false || true, so it is acknowledged as well. Not
  // recorded and cancelled gives false || false, the one case that withholds the ack.
  const bool recorded = co_await shared::await_inbound_receipt(std::move(confirmed),
                                                               shared::kInboundReceiptWait, inputs->cancel);
  // Stopped before the road had it on file: left unacknowledged, the platform delivers it again to the next
  // connection.
  co_return recorded || !inputs->cancel.is_cancelled();
}

// Answers one card callback: the ack frame carries the worker's answer, or the default toast when
// none comes in time. It owns event until the job takes it, so everything the trace needs from the
// JSON is read first.
async::Task<void> card_path(Pbbp2Frame frame, json event, net::WsClient ws,
                            std::shared_ptr<FeishuDispatchInputs> inputs) {
  std::string m = pbbp2_header_value(frame.headers, "message_id").value_or("");
  const json* tag_value = card_member(event, "/event/action/tag", "/action/tag");
  // A tag that exists but is not a string is also logged as missing.
  std::string tag = tag_value && tag_value->is_string() ? tag_value->get<std::string>() : "<missing>";
  const char* kind = value_kind(card_member(event, "/event/action/value", "/action/value"));
  TLOG_INFO(kTarget,
            "[feishu-card-trace] stage=frame_received message_id={} frame_type={} action_tag={} "
            "action_value_kind={}",
            m, pbbp2_header_value(frame.headers, "type").value_or(""), tag, kind);

  auto [reply_tx, reply_rx] = async::make_oneshot<json>();
  // Moves event into the job, which leaves tag_value dangling; tag is a copy and kind a literal,
  // so neither depends on it. The id m is copied because the later log lines still use it.
  FeishuCardActionJob job{m, std::move(event), std::move(reply_tx)};
  // A job that could not be queued does not end the path: the wait below still runs, and the frame
  // gets an answer by the deadline at the latest.
  if (auto queued = inputs->card_actions.try_send(std::move(job)); !queued)
    TLOG_WARN(kTarget, "[feishu-card-trace] stage=queue_failed message_id={} reason=receiver_closed", m);
  else
    TLOG_INFO(kTarget, "[feishu-card-trace] stage=queued message_id={}", m);

  json response;
  // The time allowed counts from here, after the queueing: 2500 ms unless the inputs set another
  // value.
  auto deadline = inputs->clock->now() + inputs->card_answer_wait;
  // The order of the arguments sets the index tested below: 0 is the reply, 1 the deadline.
  auto outcome = co_await async::select_biased(reply_rx.receive(), inputs->clock->sleep_until(deadline));
  if (outcome.index() == 0) {
    auto& reply = std::get<0>(outcome);
    if (reply) {
      TLOG_INFO(kTarget, "[feishu-card-trace] stage=worker_response message_id={}", m);
      response = std::move(*reply);
    } else {
      // The reply arm can also finish empty, when the responder was dropped without an answer.
      TLOG_WARN(kTarget,
                "[feishu-card-trace] stage=worker_response_failed message_id={} reason=sender_dropped", m);
      response = feishu_default_card_answer();
    }
  } else {
    TLOG_WARN(kTarget, "[feishu-card-trace] stage=worker_response_failed message_id={} reason=timeout", m);
    response = feishu_default_card_answer();
  }
  // Each branch above has set response, so one ack follows whatever the worker did.
  Pbbp2Frame ack = build_feishu_ack_frame(frame, response);
  co_await send_feishu_ack(std::move(ws), std::move(ack));
  TLOG_INFO(kTarget, "[feishu-card-trace] stage=ack_flushed message_id={}", m);
}

}  // namespace

// Has the same form as a worker's answer, so card_path can put either one in the ack.
json feishu_default_card_answer() {
  return json{{"toast", {{"content", "请求已收到，正在处理"}, {"type", "info"}}}};
}

// Callers get no sign of a failed send, and nothing here tries again.
async::Task<void> send_feishu_ack(net::WsClient ws, Pbbp2Frame frame) {
  if (auto sent = co_await ws.send_binary(encode_pbbp2_frame(frame)); !sent)
    TLOG_WARN(kTarget, "[feishu-stream] failed to send data ACK: {}", sent.error().full_text());
}

// Takes its arguments by value because the coroutine outlives the call expression; each path then
// moves on what it no longer needs.
async::Task<void> dispatch_feishu_event(Pbbp2Frame frame, json event, net::WsClient ws,
                                        std::shared_ptr<FeishuDispatchInputs> inputs) {
  auto type = pbbp2_header_value(frame.headers, "type");
  // A frame without a type header compares unequal to both names and falls through to the plain
  // ack at the end.
  if (type == "card") {
    co_await card_path(std::move(frame), std::move(event), std::move(ws), std::move(inputs));
    co_return;
  }
  if (type == "event") {
    // A missing event_type becomes the empty string and is handled as an unknown event.
    std::string event_type = text_at(event, "/header/event_type").value_or("");
    // Card callbacks come either as card frames or as this event; both take the same path, which
    // looks for the action under /event and then at the top level.
    if (event_type == "card.action.trigger") {
      co_await card_path(std::move(frame), std::move(event), std::move(ws), std::move(inputs));
      co_return;
    }
    // A message is acknowledged once it is in its conversation's durable queue (or was handled without
    // one, or could not be read): the platform redelivers what was not acknowledged, and never what was.
    if (event_type == "im.message.receive_v1") {
      // The ack must wait for message_path, as an earlier one would tell the platform the message
      // is safely taken. The event and inputs are moved away here, but frame and ws are still
      // needed.
      if (co_await message_path(std::move(event), std::move(inputs))) co_await send_plain_ack(frame, ws);
      co_return;
    }
    co_await send_plain_ack(frame, ws);
    TLOG_DEBUG(kTarget, "[feishu-stream] unhandled event_type={}", event_type);
    co_return;
  }
  co_await send_plain_ack(frame, ws);
  TLOG_WARN(kTarget, "[feishu-card-trace] stage=unhandled_data_frame type={} message_id={}",
            optional_text_debug(type), pbbp2_header_value(frame.headers, "message_id").value_or(""));
  TLOG_DEBUG(kTarget, "[feishu-stream] data frame type={} (no dispatcher)", optional_text_debug(type));
}

// An attachment comes with empty text, while a missing or empty key gives a placeholder text and
// no attachment. No type is refused, so a readable message of an unknown type still reaches the
// conversation.
std::pair<std::string, std::vector<shared::ImInboundFile>> feishu_message_content_to_text(
    std::string_view message_type, const json& content, std::string_view message_id) {
  std::vector<shared::ImInboundFile> files;
  if (message_type == "text") return {member_text(content, "text").value_or(""), {}};
  if (message_type == "image") {
    auto key = member_text(content, "image_key");
    if (!key || key->empty()) return {"[image]", {}};
    // For message id om_1 the name is image_om_1.jpg; the extension is fixed and says nothing of
    // the real format.
    files.push_back({*key, "image_" + std::string(message_id) + ".jpg", false});
    return {"", std::move(files)};
  }
  if (message_type == "file") {
    auto key = member_text(content, "file_key");
    if (!key || key->empty()) return {"[file]", {}};
    auto name = member_text(content, "file_name");
    files.push_back({*key, name && !name->empty() ? *name : "file.bin", true});
    return {"", std::move(files)};
  }
  if (message_type == "interactive") {
    // A card is reduced to its header title; without a string there, a fixed placeholder is used.
    const json* title = content.is_object() ? at_pointer(content, "/header/title/content") : nullptr;
    if (title && title->is_string()) return {title->get<std::string>(), {}};
    return {"[飞书卡片]", {}};
  }
  if (message_type == "post") return {feishu_post_text(content), {}};
  // For type audio this gives "[飞书消息类型 audio 暂不支持]".
  return {"[飞书消息类型 " + std::string(message_type) + " 暂不支持]", {}};
}

// Nothing means the element adds no text to its line, and the caller goes on with the next one.
std::optional<std::string> render_feishu_post_element(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto tag = member_text(element, "tag");
  if (tag == "a") {
    std::string text = trimmed(member_text(element, "text").value_or(""));
    std::string href = trimmed(member_text(element, "href").value_or(""));
    // A link without text shows its address, and one with neither adds nothing.
    if (text.empty()) return href.empty() ? std::nullopt : std::optional<std::string>(href);
    // The address is left out when it would repeat the text. Otherwise text Docs with address H
    // gives "Docs (H)".
    if (href.empty() || href == text) return text;
    return text + " (" + href + ")";
  }
  if (tag == "at") {
    // The first of these names that exists decides: with no user_name or text, user_id u1 gives
    // "@u1". If that member is not a string the result is nothing, and later names are not tried.
    for (const char* name : {"user_name", "text", "user_id"}) {
      auto it = element.find(name);
      if (it == element.end()) continue;
      if (!it->is_string()) return std::nullopt;
      return "@" + it->get<std::string>();
    }
    return std::nullopt;
  }
  if (tag == "img" || tag == "media") return std::string("[图片]");
  // Any other tag, or none, gives its text untrimmed, so spaces between neighbouring elements
  // survive.
  return member_text(element, "text");
}

// Accepts a body directly or wrapped in an object keyed by language. A title " Plan " with one
// paragraph of text "a " and a mention of u1 becomes "Plan", a newline, then "a @u1".
std::string feishu_post_text(const json& content) {
  auto has_body_member = [](const json& value) {
    return value.is_object() && (value.contains("content") || value.contains("title"));
  };
  // Points into content without copying. If no language member fits, it stays on content itself,
  // which then yields no lines and ends in the placeholder.
  const json* body = &content;
  if (!has_body_member(content) && content.is_object()) {
    // zh_cn wins whenever it exists, even without a title or content; other members must pass the
    // check.
    if (auto it = content.find("zh_cn"); it != content.end()) {
      body = &*it;
    } else {
      // nlohmann's object keeps its members in ascending order of their names.
      for (const auto& [name, value] : content.items()) {
        // The first fit in name order is taken, so en_us comes before ja_jp.
        if (has_body_member(value)) {
          body = &value;
          break;
        }
      }
    }
  }
  std::vector<std::string> lines;
  if (body->is_object()) {
    if (auto title = member_text(*body, "title")) {
      std::string t = trimmed(*title);
      if (!t.empty()) lines.push_back(std::move(t));
    }
    if (auto it = body->find("content"); it != body->end() && it->is_array()) {
      for (const auto& paragraph : *it) {
        // A paragraph is an array of elements; anything else is skipped and the rest still read.
        if (!paragraph.is_array()) continue;
        std::string line;
        for (const auto& element : paragraph)
          if (auto text = render_feishu_post_element(element)) line += *text;
        // Trimmed as a whole line, after the elements are joined; a blank paragraph leaves no
        // empty line.
        std::string t = trimmed(line);
        if (!t.empty()) lines.push_back(std::move(t));
      }
    }
  }
  if (lines.empty()) return "[飞书富文本]";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tarvo::connector::im::feishu
