#pragma once
// The Telegram channel of the signed-in user inside the server: its start (token, connector, pairings,
// approval resolver, inbound loop, run-event forwarder), its stop, its published state
// ("channel:platform-state" with {"state": view}) and its restore at start-up and after a login. They are
// the Telegram operations of the channel hub (channel_lifecycle.h), which calls them under the platform's
// lifecycle lock, so two starts never leave two connectors polling.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/telegram/connector.h"
#include "connector/im/telegram/stored_config.h"
#include "web_api/channels/telegram/telegram_channel_state.h"
#include "web_api/channels/telegram/telegram_download.h"
#include "web_api/channels/telegram/telegram_reply_lanes.h"
#include "web_api/http/api_error.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct WebApiState;
struct ImChannelsContext;

inline constexpr const char* kTelegramWorkerNotRunning = "Telegram 后台服务未启动";
inline constexpr const char* kTelegramNotConfigured = "Telegram channel is not configured";
inline constexpr const char* kTelegramNoSecureStorage =
    "Telegram bot_token marked SecureStorage but SecureStorage is unavailable";

// The Bot API base of this state: its own, else TARVO_TELEGRAM_API_BASE_URL, else the public one.
std::string telegram_api_base(const WebApiState& state);

Result<std::pair<connector::im::telegram::TelegramStoredConfig, std::string>> resolve_telegram_bot_token(
    const ImChannelsContext& context);

// Publishes like publish_telegram_channel_state while the channel generation is still `generation`.
connector::im::telegram::ChannelStateReporter telegram_state_reporter(std::weak_ptr<WebApiState> state,
                                                                  ImChannelsContext context,
                                                                  std::uint64_t generation);

async::Task<ApiResult<void>> start_telegram_channel(std::shared_ptr<WebApiState> state);
async::Task<void> stop_telegram_channel(std::shared_ptr<WebApiState> state);
// Sets the runtime state and emits the view; nothing when the view cannot be built.
void publish_telegram_channel_state(const WebApiState& state, const ImChannelsContext& context,
                                    connector::im::shared::ChannelState channel_state,
                                    std::optional<std::string> last_error);
// The start-up and login restore: never fails, logs what went wrong.
async::Task<void> restore_telegram_channel(std::shared_ptr<WebApiState> state);
async::Task<ApiResult<std::shared_ptr<connector::im::telegram::TelegramConnector>>> require_telegram_worker(
    std::shared_ptr<WebApiState> state);

// The channel's status view from the runtime state and the stored record.
ApiResult<nlohmann::json> telegram_channel_status_response(const WebApiState& state,
                                                           const ImChannelsContext& context);

// The inbound loop and the forwarder of a running channel.
struct TelegramInboundInputs {
  std::filesystem::path sessions_path;
  std::string account_key;  // "tg-<bot id>"
  async::Receiver<connector::im::telegram::TelegramInboundMessage> inbound;
  CancelToken cancel;
  std::shared_ptr<connector::im::telegram::TelegramConnector> connector;
  async::Sender<HostEvent> run_events;
  TelegramDownloadContext downloads;
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<TelegramReplyLanes> reply_lanes = nullptr;
};
async::Task<void> run_telegram_inbound_loop(TelegramInboundInputs inputs);
// "需要你确认后才能继续。\n\n**<tool>**\n<message>" and the suggestions; none without runId or toolCallId.
std::optional<std::string> telegram_permission_text(const nlohmann::json& payload);

// Adds the entry unless its user is listed already (then nothing is written), under the config lock.
async::Task<Status> add_telegram_allowlist_user(std::shared_ptr<WebApiState> state,
                                                std::filesystem::path channels_root,
                                                connector::im::telegram::AllowlistEntry entry);

}  // namespace tarvo::web_api
