/*
 * Turns queued items into the requests that start turns, and decides which items may share one.
 * Grouping cuts the queue into runs of compatible neighbours; a run becomes a request built from
 * its last item, with the whole run attached, while a single item takes the same path without a
 * batch. The metadata filter stands apart and works on what is stored with the message.
 */
#include "runtime/pending/pending_chat_request.h"

#include <utility>

#include "common/uuid.h"
#include "runtime/pending/file_name_or_path.h"

namespace tarvo::runtime::pending {

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be local to this file.
const char* const kImChannelHint =
    "当前请求来自 IM/移动端渠道。用户通常只能看到 IM 回复，看不到本机桌面弹出的浏览器或 127.0.0.1 回调页面。"
    "若后续技能或工具需要用户完成浏览器授权，请优先使用可在移动端访问的授权方式，并把完整授权链接和必要验证码直接"
    "回复给用户；不要只说“浏览器已打开”。";

chat::ChatAttachmentRef chat_attachment_from_pending(const events::PendingAttachment& attachment) {
  chat::ChatAttachmentRef ref;
  ref.id = attachment.id;
  ref.kind = attachment.kind.value_or("file");
  // An empty file name is treated like an absent one. The value_or defaults here replace only
  // absent values, so an empty kind or type is kept as it is.
  ref.file_name = attachment.file_name && !attachment.file_name->empty() ? *attachment.file_name
                                                                        : file_name_or_path(attachment.file_path);
  ref.file_path = attachment.file_path;
  ref.file_type = attachment.mime.value_or(kUnknownAttachmentType);
  ref.file_size = attachment.size_bytes.value_or(0);
  ref.mime_type = attachment.mime;
  ref.compression_state = attachment.compression_state;
  return ref;
}

PendingChatRequest new_pending_chat_request(std::string conversation_id, std::string text,
                                            std::vector<chat::ChatAttachmentRef> attachments) {
  PendingChatRequest request;
  request.conversation_id = std::move(conversation_id);
  request.message_id = new_uuid_v4_text();
  request.text = std::move(text);
  request.attachments = std::move(attachments);
  return request;
}

namespace {

PendingChatRequest request_from_item(const std::string& session_id, const events::PendingItem& item, std::string text) {
  std::vector<chat::ChatAttachmentRef> attachments;
  attachments.reserve(item.attachments.size());
  for (const auto& a : item.attachments) attachments.push_back(chat_attachment_from_pending(a));
  PendingChatRequest request = new_pending_chat_request(session_id, std::move(text), std::move(attachments));
  // Replaces the fresh id, so the request carries the id the item already has in the queue.
  request.message_id = item.id;
  if (item.source != events::PendingSource::App) request.channel_hint = kImChannelHint;
  request.reasoning_mode = item.reasoning_mode;
  request.permission_mode = item.permission_mode;
  request.agent_name = item.agent_name;
  request.client_message_id = item.client_message_id;
  request.message_metadata = item.message_metadata;
  request.origin = item.origin;
  request.output_binding = item.output_binding;
  request.employee_id = item.employee_id;
  return request;
}

}  // namespace

PendingChatRequest chat_request_for_item(const std::string& session_id, const events::PendingItem& item) {
  return request_from_item(session_id, item, item.text);
}

PendingChatRequest chat_request_for_batch(const std::string& session_id, std::vector<events::PendingItem> batch) {
  // The batch must not be empty, as back() on an empty vector is undefined. The nickname "nick"
  // with the text "hi" gives "[nick]: hi"; an empty nickname adds no prefix.
  const events::PendingItem& last = batch.back();
  std::string text = last.sender_nick && !last.sender_nick->empty() ? "[" + *last.sender_nick + "]: " + last.text
                                                                     : last.text;
  PendingChatRequest request = request_from_item(session_id, last, std::move(text));
  // Moved only now, because the request above is built from a reference into the batch.
  request.queued_batch = std::move(batch);
  return request;
}

std::optional<nlohmann::json> stored_message_metadata(const std::optional<nlohmann::json>& metadata,
                                                      const events::TurnOrigin& origin) {
  // Only a metadata object from an IM origin is reduced; the rest is returned unchanged.
  if (!std::holds_alternative<events::turn_origin::Im>(origin) || !metadata || !metadata->is_object())
    return metadata;
  // Copies named keys instead of deleting unwanted ones, so a key newly added to the metadata
  // stays out of the stored message until it is named here.
  nlohmann::json kept = nlohmann::json::object();
  if (auto source = metadata->find("source"); source != metadata->end()) kept["source"] = *source;
  // DingTalk tells its private chats from its groups here; the rest of that object is how to answer.
  if (auto target = metadata->find("dingtalkReplyTarget"); target != metadata->end() && target->is_object())
    if (auto type = target->find("conversationType"); type != target->end())
      kept["dingtalkReplyTarget"] = {{"conversationType", *type}};
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool pending_items_compatible(const events::PendingItem& last, const events::PendingItem& next) {
  if (last.reasoning_mode != next.reasoning_mode) return false;
  const auto* a = std::get_if<events::output_binding::Im>(&last.output_binding);
  const auto* b = std::get_if<events::output_binding::Im>(&next.output_binding);
  // With no IM binding on either side the items match; with one on just one side they do not.
  if (!a || !b) return !a && !b;
  return a->platform == b->platform && a->allow_streaming_reply == b->allow_streaming_reply &&
         a->target.session_id == b->target.session_id &&
         a->target.external_conversation_key == b->target.external_conversation_key;
}

// Items are compared only with the newest batch, so queued items A, A, B, A give [A, A], [B], [A]
// and nothing overtakes. Comparing with that batch's last item is enough because the test is made
// of equalities. A batch is created just before an item goes into it, so none is empty, as
// chat_request_for_batch requires.
std::vector<std::vector<events::PendingItem>> group_pending_batches(std::vector<events::PendingItem> items) {
  std::vector<std::vector<events::PendingItem>> batches;
  for (auto& item : items) {
    if (batches.empty() || !pending_items_compatible(batches.back().back(), item)) batches.emplace_back();
    batches.back().push_back(std::move(item));
  }
  return batches;
}

}  // namespace tarvo::runtime::pending
