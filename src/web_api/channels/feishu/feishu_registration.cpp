#include "web_api/channels/feishu/feishu_registration.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/registration.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_registration.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace feishu = connector::im::feishu;
using runtime::events::ImPlatform;
using Answer = ApiResult<nlohmann::json>;

}  // namespace

async::Task<Answer> begin_feishu_channel_registration(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto read = [dir = context->channels_dir] { return im::feishu::load_feishu_stored_config(dir); };
  auto stored = co_await async::run_blocking(std::move(read));
  if (!stored) co_return refuse_registration(stored.error().message());
  std::optional<std::string> app_id;
  if (*stored) app_id = (*stored)->credentials.app_id;

  auto request = net::HttpRequest::post(feishu::feishu_registration_url());
  request.form(feishu::feishu_registration_begin_form());
  net::HttpClient client;
  auto sent = co_await net::async_send(client, std::move(request));
  if (!sent) co_return refuse_registration("Failed to POST feishu app registration (begin)");
  if (!sent->head.is_success())
    co_return refuse_registration("feishu registration begin failed: " + sent->head.status_text() + " " + sent->body);
  auto begin = feishu::parse_feishu_registration_begin(sent->body);
  if (!begin) co_return refuse_registration("parse feishu registration begin resp");
  auto decorated =
      feishu::begin_feishu_registration(feishu::feishu_complete_verification_uri(*begin), app_id);
  if (!decorated) co_return refuse_registration(decorated.error().message());
  RegistrationStart start{begin->device_code,      begin->user_code, std::move(*decorated),
                          begin->verification_uri, begin->interval,  begin->expires_in,
                          "FEISHU_DEVICE_CODE"};
  co_return serialize_registration_start(start);
}

async::Task<Answer> poll_feishu_channel_registration(std::shared_ptr<WebApiState> state,
                                                     std::string device_code) {
  auto request = net::HttpRequest::post(feishu::feishu_registration_url());
  request.form(feishu::feishu_registration_poll_form(device_code));
  net::HttpClient client;
  auto sent = co_await net::async_send(client, std::move(request));
  if (!sent) co_return refuse_registration("Failed to POST feishu app registration (poll)");

  RegistrationPollStatus status;
  std::optional<std::string> client_secret;
  if (!sent->head.is_success()) {
    auto body = parse_json(sent->body);
    if (!body || !body->is_object() || !body->contains("error") || !(*body)["error"].is_string())
      co_return refuse_registration("feishu registration poll failed: " + sent->head.status_text() + " " + sent->body);
    const std::string error = (*body)["error"].get<std::string>();
    status.state = feishu::classify_feishu_poll_error(error);
    auto description = body->find("error_description");
    status.fail_reason =
        description != body->end() && description->is_string() ? description->get<std::string>() : error;
  } else {
    auto poll = feishu::parse_feishu_registration_poll(sent->body);
    if (!poll) co_return refuse_registration("parse feishu registration poll resp");
    if (poll->error) {
      status.state = feishu::classify_feishu_poll_error(*poll->error);
      status.fail_reason = poll->error_description ? poll->error_description : poll->error;
    } else {
      status.state = poll->client_id && poll->client_secret
                         ? im::shared::RegistrationState::Success
                         : im::shared::RegistrationState::Unknown;
      status.fail_reason = poll->error_description;
    }
    status.client_id = poll->client_id;
    client_secret = poll->client_secret;
  }
  if (status.state != im::shared::RegistrationState::Success)
    co_return serialize_registration_status(status);

  if (unicode::trim(status.client_id.value_or("")).empty()) co_return refuse_registration("飞书注册成功但缺少 client_id");
  if (unicode::trim(client_secret.value_or("")).empty()) co_return refuse_registration("飞书注册成功但缺少 client_secret");
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());

  // The save and the start as one change of the channel: a delete waits for both.
  auto lifecycle = co_await channel_lifecycle_lock(*state, connector::im::feishu::kFeishuPlatform).lock();
  {
    auto config = co_await channel_config_lock(*state, connector::im::feishu::kFeishuPlatform).lock();
    auto saved = co_await async::run_blocking([&] {
      return feishu::complete_feishu_registration(context->channels_dir, context->master_key.get(),
                                                  *status.client_id, *client_secret);
    });
    if (!saved) co_return refuse_registration(saved.error().message());
  }
  ChannelStartFn start = channel_lifecycle(*state, connector::im::feishu::kFeishuPlatform).start;
  auto started = co_await start(state);
  if (!started) co_return tl::unexpected(started.error());
  auto view = co_await async::run_blocking([&] { return platform_view(*state, connector::im::feishu::kFeishuPlatform); });
  if (!view) co_return refuse_registration(view.error().message());
  if (!*view) co_return tl::unexpected(view->error());
  co_return serialize_registration_status(
      success_with_view(status.client_id, std::move(**view), status.fail_reason));
}

}  // namespace tarvo::web_api
