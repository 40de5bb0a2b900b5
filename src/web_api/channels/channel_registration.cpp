#include "web_api/channels/channel_registration.h"

#include <utility>

#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using runtime::events::ImPlatform;

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

ApiResult<nlohmann::json> refuse_registration(std::string message) {
  return tl::unexpected(unprocessable_error(std::move(message)));
}

// The platform's view after a registration's start, as the poll's success answers it.
ApiResult<nlohmann::json> platform_view(const WebApiState& state, ImPlatform platform) {
  auto context = im_channels_context(state);
  if (!context) return tl::unexpected(context.error());
  auto view = channel_status_response(state, *context, platform);
  if (!view) return tl::unexpected(view.error());
  return im::shared::serialize_channel_status(*view);
}

RegistrationPollStatus success_with_view(std::optional<std::string> client_id, nlohmann::json view,
                                         std::optional<std::string> fail_reason) {
  RegistrationPollStatus status;
  status.state = im::shared::RegistrationState::Success;
  status.client_id = std::move(client_id);
  if (view.contains("config")) status.config = view["config"];
  status.platform_state = std::move(view);
  status.fail_reason = std::move(fail_reason);
  return status;
}

nlohmann::json serialize_registration_start(const RegistrationStart& start) {
  return nlohmann::json{{"deviceCode", start.device_code},
                        {"userCode", start.user_code},
                        {"verificationUriComplete", start.verification_uri_complete},
                        {"verificationUri", start.verification_uri},
                        {"intervalSeconds", start.interval_seconds},
                        {"expiresInSeconds", start.expires_in_seconds},
                        {"source", start.source}};
}

nlohmann::json serialize_registration_status(const RegistrationPollStatus& status) {
  return nlohmann::json{
      {"state", im::shared::registration_state_text(status.state)},
      {"clientId", optional_text(status.client_id)},
      {"robotCode", optional_text(status.robot_code)},
      {"config", status.config ? *status.config : nlohmann::json(nullptr)},
      {"platformState", status.platform_state ? *status.platform_state : nlohmann::json(nullptr)},
      {"failReason", optional_text(status.fail_reason)}};
}

}  // namespace tarvo::web_api
