#include "web_api/channels/dingtalk/dingtalk_registration.h"

#include <chrono>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/registration.h"
#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_registration.h"

namespace tarvo::web_api {

namespace {

namespace im = connector::im;
namespace dingtalk = connector::im::dingtalk;
using runtime::events::ImPlatform;
using Answer = ApiResult<nlohmann::json>;

Result<std::string> required(const std::string& value, const char* name) {
  std::string trimmed(unicode::trim(value));
  if (trimmed.empty()) return fail(std::string(name) + " is required");
  return trimmed;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed(unicode::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

connector::im::shared::RegistrationState state_of(dingtalk::RegistrationPollState state) {
  using S = dingtalk::RegistrationPollState;
  switch (state) {
    case S::Waiting:
      return connector::im::shared::RegistrationState::Waiting;
    case S::Success:
      return connector::im::shared::RegistrationState::Success;
    case S::Fail:
      return connector::im::shared::RegistrationState::Fail;
    case S::Expired:
      return connector::im::shared::RegistrationState::Expired;
    case S::Unknown:
      break;
  }
  return connector::im::shared::RegistrationState::Unknown;
}

}  // namespace

Result<im::shared::ChannelStatusView> complete_dingtalk_registration(const std::filesystem::path& channels_dir,
                                                             const storage::SecureStorage* master_key,
                                                             DingtalkRegistrationCompletion completion) {
  auto app_key = required(completion.app_key, "app_key");
  if (!app_key) return fail(app_key.error());
  auto app_secret = required(completion.app_secret, "app_secret");
  if (!app_secret) return fail(app_secret.error());
  const std::string now = format_rfc3339(std::chrono::system_clock::now());
  auto robot_code = trimmed_or_none(completion.robot_code);
  auto secret = im::shared::protect_channel_secret(master_key, *app_secret);
  if (!secret) return fail(secret.error());
  auto corp_id = trimmed_or_none(completion.corp_id);
  auto user_id = trimmed_or_none(completion.user_id);
  if (corp_id.has_value() != user_id.has_value()) return fail(kDingtalkIdentityIncompleteText);
  auto stored = im::dingtalk::load_dingtalk_stored_config(channels_dir);
  if (!stored) return fail(stored.error());

  im::dingtalk::DingtalkStoredConfig config;
  config.credentials.app_key = *app_key;
  config.credentials.app_secret_encrypted = std::move(secret->first);
  config.credentials.app_secret_storage = secret->second;
  config.bot.robot_code = robot_code.value_or(*app_key);
  config.bot.robot_code_source =
      robot_code ? im::shared::RobotCodeSource::Registration : im::shared::RobotCodeSource::AppKeyFallback;
  config.registration.source = im::dingtalk::kDingtalkRegistrationSource;
  config.registration.agent_id = trimmed_or_none(completion.agent_id);
  config.registration.corp_id = std::move(corp_id);
  config.registration.mode = trimmed_or_none(completion.mode);
  config.registration.unified_app_id = trimmed_or_none(completion.unified_app_id);
  config.registration.user_id = std::move(user_id);
  config.metadata.created_at = *stored ? (*stored)->metadata.created_at : now;
  config.metadata.updated_at = now;
  if (auto saved = im::dingtalk::save_dingtalk_stored_config(channels_dir, config); !saved) return fail(saved.error());
  return im::shared::build_channel_status(im::shared::ChannelsRoot{channels_dir, master_key}, connector::im::dingtalk::kDingtalkPlatform,
                                  im::shared::ChannelState::Disconnected, std::nullopt);
}

async::Task<Answer> begin_dingtalk_channel_registration(std::shared_ptr<WebApiState> state) {
  (void)state;
  auto begun = co_await dingtalk::begin_dingtalk_registration();
  if (!begun) co_return refuse_registration(begun.error().full_text());
  RegistrationStart start;
  start.device_code = begun->device_code;
  start.user_code = begun->user_code;
  start.verification_uri = begun->verification_uri;
  start.verification_uri_complete = begun->verification_uri_complete;
  start.interval_seconds = begun->interval_seconds;
  start.expires_in_seconds = begun->expires_in_seconds;
  start.source = begun->source;
  co_return serialize_registration_start(start);
}

async::Task<Answer> poll_dingtalk_channel_registration(std::shared_ptr<WebApiState> state,
                                                       std::string device_code) {
  auto polled = co_await dingtalk::dingtalk_register_app(std::move(device_code));
  if (!polled) co_return refuse_registration(polled.error().full_text());
  RegistrationPollStatus status;
  status.state = state_of(polled->state);
  status.client_id = polled->client_id;
  status.robot_code = polled->robot_code;
  status.fail_reason = polled->fail_reason;
  if (status.state != connector::im::shared::RegistrationState::Success)
    co_return serialize_registration_status(status);

  if (!polled->client_id) co_return refuse_registration("钉钉注册成功但缺少 client_id");
  if (!polled->client_secret) co_return refuse_registration("钉钉注册成功但缺少 client_secret");
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  DingtalkRegistrationCompletion completion{*polled->client_id, *polled->client_secret, polled->robot_code,
                                            polled->corp_id,    polled->user_id,        polled->agent_id,
                                            polled->mode,       polled->unified_app_id};

  // The save and the start as one change of the channel: a delete waits for both.
  auto lifecycle = co_await channel_lifecycle_lock(*state, connector::im::dingtalk::kDingtalkPlatform).lock();
  {
    auto config = co_await channel_config_lock(*state, connector::im::dingtalk::kDingtalkPlatform).lock();
    auto save = [dir = context->channels_dir, key = context->master_key, completion = std::move(completion)] {
      return complete_dingtalk_registration(dir, key.get(), completion);
    };
    auto saved = co_await async::run_blocking(std::move(save));
    if (!saved) co_return refuse_registration(saved.error().message());
  }
  ChannelStartFn start = channel_lifecycle(*state, connector::im::dingtalk::kDingtalkPlatform).start;
  auto started = co_await start(state);
  if (!started) co_return tl::unexpected(started.error());
  auto read_view = [state] { return platform_view(*state, connector::im::dingtalk::kDingtalkPlatform); };
  auto view = co_await async::run_blocking(std::move(read_view));
  if (!view) co_return refuse_registration(view.error().message());
  if (!*view) co_return tl::unexpected(view->error());
  RegistrationPollStatus done = success_with_view(status.client_id, std::move(**view), status.fail_reason);
  done.robot_code = status.robot_code;
  co_return serialize_registration_status(done);
}

}  // namespace tarvo::web_api
