#include "web_api/channels/whatsapp/whatsapp_turn_part.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/whatsapp/connector.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

// A WhatsApp turn put back at start answers into the placeholder its lost run left.
class WhatsappTurnPart final : public ImTurnPart {
 public:
  WhatsappTurnPart(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id)
      : whatsapp_(std::dynamic_pointer_cast<im::whatsapp::WhatsappConnector>(connector)),
        session_id_(std::move(session_id)) {}

  async::Task<void> begin(std::shared_ptr<WebApiState> state,
                          runtime::pending::PendingChatRequest request) override {
    // A chat this start has had no message from yet is followed from the turn's first event, so its
    // placeholder shows the whole answer, not from whenever the chat writes again.
    if (auto sinks = agent_slots(*state).channel_subscribers.at(im::whatsapp::kWhatsappPlatform))
      (void)sinks->follow(session_id_);
    // Its chat, for a connector that has had no message from it yet (a turn put back at start): what the
    // turn streams is shown there from its first text, not dropped until the chat writes again.
    if (const auto* binding = im_binding(request);
        whatsapp_ && binding && !binding->target.external_conversation_key.empty()) {
      const std::string& chat = binding->target.external_conversation_key;
      const auto* origin = std::get_if<runtime::events::turn_origin::Im>(&request.origin);
      std::string message_id;
      const nlohmann::json::json_pointer source_id("/source/messageId");
      if (request.message_metadata && request.message_metadata->contains(source_id) &&
          request.message_metadata->at(source_id).is_string())
        message_id = request.message_metadata->at(source_id).get<std::string>();
      auto guard = co_await whatsapp_->last_inbound->lock.write();
      whatsapp_->last_inbound->value.try_emplace(
          session_id_, im::whatsapp::WhatsAppInboundRef{chat, origin ? origin->sender_id.value_or(chat) : chat,
                                                        std::move(message_id), chat.ends_with("@g.us")});
    }
    if (!whatsapp_) co_return;
    co_await whatsapp_->begin_reply(session_id_);
    if (!request.restored_turn) co_return;
    if (auto placeholder = whatsapp_placeholder_of(request.message_metadata, request.message_id)) {
      co_await whatsapp_->adopt_placeholder(session_id_, *placeholder);
      placeholder_ = true;
    }
  }

  async::Task<bool> connection_lost(std::shared_ptr<WebApiState>) override {
    if (!whatsapp_) co_return false;
    if (whatsapp_->answer_waits_for_connection(session_id_)) co_return true;
    co_return co_await whatsapp_->signed_out();
  }

  bool answers_in_card() const override { return placeholder_; }

 private:
  std::shared_ptr<im::whatsapp::WhatsappConnector> whatsapp_;
  std::string session_id_;
  bool placeholder_ = false;
};

// What the lost turn left, from its records: the placeholder (by the id the service returned for it) is
// finished in place with the answer its finish carried, or with the notice; a placeholder the service
// refused to finish, or an answer that went as a message of its own with its ack lost, leaves the answer (or
// the notice) to go as a message of its own. The other messages of its batch are told in messages of their
// own.
async::Task<ImInterruptedNotice> whatsapp_interrupted_notice(
    std::shared_ptr<WebApiState>, std::shared_ptr<im::shared::ImConnector> connector,
    runtime::events::ImReplyTarget target, runtime::events::PendingItem item, bool leftover_failed) {
  namespace shared = im::shared;
  const auto finish = shared::delivery_of(item.message_metadata, shared::DeliveryKind::Finish);
  const auto own = shared::delivery_of(item.message_metadata, shared::DeliveryKind::Text);
  std::optional<std::string> placeholder =
      leftover_failed ? std::nullopt : whatsapp_placeholder_of(item.message_metadata, item.id);
  ImInterruptedNotice notice;
  if (finish && finish->state == shared::DeliveryState::Refused) {
    // The service would not put the answer into it: editing it again is refused again.
    placeholder.reset();
    notice.leftover_gone = true;
  }
  notice.leftover = placeholder.has_value();
  if (auto whatsapp = std::dynamic_pointer_cast<im::whatsapp::WhatsappConnector>(connector);
      whatsapp && placeholder) {
    co_await whatsapp->adopt_placeholder(target.session_id, *placeholder);
    notice.in_card = true;
  } else if (own) {
    notice.leftover_gone = true;
  }
  co_return notice;
}

// The answer reached the chat: its finish, or the answer as a message of its own, was taken by the service.
bool whatsapp_outcome_in_chat(const std::optional<nlohmann::json>& metadata) {
  namespace shared = im::shared;
  for (shared::DeliveryKind kind : {shared::DeliveryKind::Finish, shared::DeliveryKind::Text})
    if (auto record = shared::delivery_of(metadata, kind); record && shared::counts_as_told(*record))
      return true;
  return false;
}

}  // namespace

async::Task<void> note_whatsapp_delivery(std::weak_ptr<WebApiState> weak,
                                         std::shared_ptr<WhatsappSendItems> items, std::string session_id,
                                         im::shared::DeliveryRecord record) {
  namespace shared = im::shared;
  std::vector<std::string> ids;
  if (auto state = weak.lock()) {
    const std::pair<std::string, shared::DeliveryKind> send{session_id, record.kind};
    const bool changes_placeholder =
        record.kind == shared::DeliveryKind::Edit || record.kind == shared::DeliveryKind::Finish;
    std::lock_guard lock(items->mutex);
    if (record.state == shared::DeliveryState::Open) {
      // An edit or finish of a placeholder is a record of the messages the placeholder answers.
      if (auto it = items->placeholders.find(record.platform_id);
          changes_placeholder && it != items->placeholders.end())
        ids = it->second;
      else
        ids = channel_slots(*state).im_turn_items->of(session_id);
      items->open[send] = ids;
    } else if (auto node = items->open.extract(send)) {
      ids = std::move(node.mapped());
    } else {
      ids = channel_slots(*state).im_turn_items->of(session_id);
    }
    if (record.kind == shared::DeliveryKind::Placeholder && record.state == shared::DeliveryState::Taken &&
        !record.platform_id.empty() && !ids.empty())
      items->placeholders[record.platform_id] = ids;
    if (record.kind == shared::DeliveryKind::Finish && record.state != shared::DeliveryState::Open)
      items->placeholders.erase(record.platform_id);
  }
  if (ids.empty()) co_return;
  nlohmann::json value = im::shared::delivery_json(record);
  std::string key = im::shared::delivery_note_key(record.kind);
  co_await note_im_items_leftover(std::move(weak), std::move(session_id), std::move(ids), std::move(key),
                                  std::move(value));
}

std::optional<std::string> whatsapp_placeholder_of(const std::optional<nlohmann::json>& metadata,
                                                   const std::string& item_id) {
  namespace shared = im::shared;
  // Only an id the service returned is ever edited: an open or refused placeholder names none.
  const auto placeholder = shared::delivery_of(metadata, shared::DeliveryKind::Placeholder);
  if (!placeholder || placeholder->state != shared::DeliveryState::Taken || placeholder->platform_id.empty())
    return std::nullopt;
  const nlohmann::json& noted = metadata->at(shared::delivery_note_key(shared::DeliveryKind::Placeholder));
  if (auto owner = noted.find(kImLeftoverOwnerKey);
      owner != noted.end() && owner->is_string() && owner->get<std::string>() != item_id)
    return std::nullopt;
  return placeholder->platform_id;
}

void whatsapp_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade) {
  namespace shared = im::shared;
  if (!metadata || !metadata->is_object()) return;
  auto it = metadata->find(connector::im::whatsapp::kWhatsappPlaceholderKey);
  if (it == metadata->end()) return;
  upgrade.dropped.emplace_back(connector::im::whatsapp::kWhatsappPlaceholderKey);
  if (!it->is_object() || shared::delivery_of(metadata, shared::DeliveryKind::Placeholder)) return;
  // The placeholder's record as the earlier version kept it beside the id the service returned (or that id
  // alone, as one before it noted): taken with that id; without one, as the record says.
  shared::DeliveryRecord record{shared::DeliveryKind::Placeholder, {}, {}, shared::DeliveryState::Open, {}};
  if (auto read = shared::delivery_from_json(*it); read && read->kind == shared::DeliveryKind::Placeholder)
    record = *read;
  if (auto id = it->find("messageId"); id != it->end() && id->is_string() && !id->get<std::string>().empty())
    record = shared::taken(std::move(record), id->get<std::string>());
  else if (!shared::delivery_from_json(*it))
    return;  // neither a record nor an id: nothing to address
  nlohmann::json value = shared::delivery_json(record);
  if (auto owner = it->find(kImLeftoverOwnerKey); owner != it->end() && owner->is_string())
    value[kImLeftoverOwnerKey] = *owner;
  upgrade.records.emplace_back(shared::delivery_note_key(record.kind), std::move(value));
}

ImTurnHooks whatsapp_turn_hooks() {
  ImTurnHooks hooks;
  hooks.interrupted_notice = whatsapp_interrupted_notice;
  hooks.outcome_in_chat = whatsapp_outcome_in_chat;
  hooks.old_notes = whatsapp_old_notes;
  hooks.dispatch_with_suppression = true;
  hooks.drains_forwarding = true;
  hooks.make_turn_part = [](std::shared_ptr<im::shared::ImConnector> connector, std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<WhatsappTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

}  // namespace tarvo::web_api
