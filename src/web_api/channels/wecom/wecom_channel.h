#pragma once
// The WeCom channel in the web API: its start from the stored bot id and secret (the AI-bot client, the
// connector with its supervisor, the inbound task and the prompt forwarding), stop and state,
// and the configuration the page stores by hand or after a scan registration. Starts and stops run one
// at a time, so overlapping enables never leave two connections answering the same messages.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/shared/channel_status.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_inbound.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

struct WecomChannelSlots : ChannelWorkerSlots {
  // The AI-bot WebSocket address a start uses; none: wecom_aibot_ws_url() (a test sets its loopback one).
  std::optional<std::string> aibot_ws_url;
  // The registration service's address; none: wecom_registration_base_url().
  std::optional<std::string> registration_base_url;
};
std::string wecom_registration_base(const WebApiState& state);
WecomChannelSlots& wecom_channel_slots(const WebApiState& state);

struct WecomConfigInput {
  std::string bot_id;
  std::string secret;
  std::optional<std::string> display_name;
};
// Stores the bot (trimmed; the secret only encrypted, refused without the master key), starts the
// channel and answers its view. "bot_id is required" / "secret is required" change nothing.
async::Task<ApiResult<connector::im::shared::ChannelStatusView>> configure_wecom_channel(
    std::shared_ptr<WebApiState> state, WecomConfigInput input);

// The scan registration's start at the registration service (TARVO_WECOM_REGISTRATION_BASE_URL).
async::Task<ApiResult<nlohmann::json>> begin_wecom_channel_registration(std::shared_ptr<WebApiState> state);

async::Task<ApiResult<void>> start_wecom_channel(std::shared_ptr<WebApiState> state);
async::Task<void> stop_wecom_channel(std::shared_ptr<WebApiState> state);

// Into <data home>/tmp/wecom_downloads one after another; each failure logged and named.
async::Task<DownloadedAttachments> download_wecom_attachments(
    std::shared_ptr<WebApiState> state, std::string message_id,
    std::vector<connector::im::shared::ImInboundFile> files);

}  // namespace tarvo::web_api
