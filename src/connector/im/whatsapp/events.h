#pragma once
// What the WhatsApp channel does with each event of its client: pairing codes and the pairing, the
// connection's states, logouts, and each incoming message, which becomes one ImInboundMessage on the
// connector's inbound queue (or nothing). Messages are read into text with their quote, and an image or a
// document is downloaded into the channel's download folder. Deny by default: only senders on the stored
// allow list reach the agent.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/stored_config.h"
#include "connector/im/whatsapp/wa_client_standin.h"

namespace tarvo::connector::im::whatsapp {

struct WhatsAppRuntimeHandles {
  std::filesystem::path channel_dir;
  std::filesystem::path downloads_dir;
  std::shared_ptr<Locked<WhatsAppPairingState>> pairing_state;
  WhatsAppStateReporter state_reporter;
  std::shared_ptr<Locked<std::optional<async::Sender<shared::ImInboundMessage>>>> inbound_sender;
  std::shared_ptr<shared::InboundDedup> dedup;
  std::shared_ptr<Locked<std::shared_ptr<WaClient>>> client;
  // Held around each write of config.json, so the pairing and the allow-list route never undo each other;
  // it outlives the channel's tasks. None: the writes go unguarded.
  async::AsyncMutex* config_lock = nullptr;
};
WhatsAppRuntimeHandles runtime_handles(const WhatsappConnector& connector, std::filesystem::path channel_dir);

async::Task<void> handle_whatsapp_event(WhatsAppRuntimeHandles handles, WaEvent event);

// "+" and the ASCII digits of the text in their order.
std::string normalize_whatsapp_number(std::string_view text);
// Only a sender on a non-empty allow list is admitted: no configuration or no list admits nobody.
bool is_sender_allowed(std::string_view sender_user, const std::optional<WhatsAppChannelConfig>& config);
std::string whatsapp_message_text(const WaInboundMessage& message);
// "[引用了消息：\"…\"]\n", or none without a quote.
std::optional<std::string> whatsapp_quoted_text(const WaInboundMessage& message);
// Trimmed; past 60 characters its first 60 and "...".
std::string truncate_quote_text(std::string_view text);
std::optional<std::string> image_extension_for_mime(std::string_view mime);
// "<first 16 hex of the content's SHA-256>-<sanitised name>" in the folder, through "." + name + ".tmp".
Result<std::filesystem::path> save_whatsapp_media(const std::filesystem::path& downloads_dir,
                                                  std::string_view bytes, std::string_view file_name);

async::Task<std::optional<shared::ImInboundMessage>> parse_whatsapp_message(
    std::optional<WhatsAppChannelConfig> config, WhatsAppRuntimeHandles handles, WaInboundMessage message,
    WaMessageInfo info);

}  // namespace tarvo::connector::im::whatsapp
