#pragma once
// WhatsApp's part of the IM road (im_turns.h): a turn's reply streams into a placeholder message, which a
// restored turn or an interrupted item's notice takes over.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/shared/delivery_ledger.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {

// The queue items each open send of one channel start was noted on, by session and kind of send: the
// service's answer completes the record on those same items, even once their turn has handed them over
// (its channel was switched while the send was on its way).
struct WhatsappSendItems {
  std::mutex mutex;
  std::map<std::pair<std::string, connector::im::shared::DeliveryKind>, std::vector<std::string>>
      open;  // guarded by `mutex`
  // The items each placeholder was noted on, by the id the service returned for it, until its finish is
  // answered: its edits and its finish are records of those same messages, also when they first go after
  // the turn handed the messages over. Guarded by `mutex`.
  std::map<std::string, std::vector<std::string>> placeholders;
};

// Notes the delivery of a send of a running WhatsApp turn's reply (its placeholder, an edit, its finish, the
// answer as a message of its own) on the queue items the turn answers: open before it goes, then as the
// service's answer completed it; on file before the stream goes on.
async::Task<void> note_whatsapp_delivery(std::weak_ptr<WebApiState> state,
                                         std::shared_ptr<WhatsappSendItems> items, std::string session_id,
                                         connector::im::shared::DeliveryRecord record);

// The placeholder message a lost WhatsApp turn left for item `item_id`: the id the service returned for it,
// as the item's placeholder record keeps it; none when its answer never came, or when it was the
// placeholder of another message of the same batch.
std::optional<std::string> whatsapp_placeholder_of(const std::optional<nlohmann::json>& metadata,
                                                   const std::string& item_id);
// An earlier version's note of an item's placeholder (kWhatsappPlaceholderKey: its record beside
// {"messageId": the service's id}) as the placeholder's delivery record.
void whatsapp_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade);

// The road's hooks for WhatsApp.
ImTurnHooks whatsapp_turn_hooks();

}  // namespace tarvo::web_api
