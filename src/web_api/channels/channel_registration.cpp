#include "web_api/channels/channel_registration.h"

#include <chrono>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/qr_login.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace feishu = connector::im::feishu;
using runtime::events::ImPlatform;
using Answer = ApiResult<nlohmann::json>;

Answer refuse(std::string message) { return tl::unexpected(unprocessable_error(std::move(message))); }

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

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
  status.state = connector::im::feishu::RegistrationState::Success;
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
      {"state", feishu::registration_state_text(status.state)},
      {"clientId", optional_text(status.client_id)},
      {"robotCode", optional_text(status.robot_code)},
      {"config", status.config ? *status.config : nlohmann::json(nullptr)},
      {"platformState", status.platform_state ? *status.platform_state : nlohmann::json(nullptr)},
      {"failReason", optional_text(status.fail_reason)}};
}

// ---- Feishu ----

async::Task<Answer> begin_feishu_channel_registration(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto read = [dir = context->channels_dir] { return im::shared::load_feishu_stored_config(dir); };
  auto stored = co_await async::run_blocking(std::move(read));
  if (!stored) co_return refuse(stored.error().message());
  std::optional<std::string> app_id;
  if (*stored) app_id = (*stored)->credentials.app_id;

  auto request = net::HttpRequest::post(feishu::feishu_registration_url());
  request.form(feishu::feishu_registration_begin_form());
  net::HttpClient client;
  auto sent = co_await net::async_send(client, std::move(request));
  if (!sent) co_return refuse("Failed to POST feishu app registration (begin)");
  if (!sent->head.is_success())
    co_return refuse("feishu registration begin failed: " + sent->head.status_text() + " " + sent->body);
  auto begin = feishu::parse_feishu_registration_begin(sent->body);
  if (!begin) co_return refuse("parse feishu registration begin resp");
  auto decorated =
      feishu::begin_feishu_registration(feishu::feishu_complete_verification_uri(*begin), app_id);
  if (!decorated) co_return refuse(decorated.error().message());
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
  if (!sent) co_return refuse("Failed to POST feishu app registration (poll)");

  RegistrationPollStatus status;
  std::optional<std::string> client_secret;
  if (!sent->head.is_success()) {
    auto body = parse_json(sent->body);
    if (!body || !body->is_object() || !body->contains("error") || !(*body)["error"].is_string())
      co_return refuse("feishu registration poll failed: " + sent->head.status_text() + " " + sent->body);
    const std::string error = (*body)["error"].get<std::string>();
    status.state = feishu::classify_feishu_poll_error(error);
    auto description = body->find("error_description");
    status.fail_reason =
        description != body->end() && description->is_string() ? description->get<std::string>() : error;
  } else {
    auto poll = feishu::parse_feishu_registration_poll(sent->body);
    if (!poll) co_return refuse("parse feishu registration poll resp");
    if (poll->error) {
      status.state = feishu::classify_feishu_poll_error(*poll->error);
      status.fail_reason = poll->error_description ? poll->error_description : poll->error;
    } else {
      status.state = poll->client_id && poll->client_secret
                         ? connector::im::feishu::RegistrationState::Success
                         : connector::im::feishu::RegistrationState::Unknown;
      status.fail_reason = poll->error_description;
    }
    status.client_id = poll->client_id;
    client_secret = poll->client_secret;
  }
  if (status.state != connector::im::feishu::RegistrationState::Success)
    co_return serialize_registration_status(status);

  if (unicode::trim(status.client_id.value_or("")).empty()) co_return refuse("飞书注册成功但缺少 client_id");
  if (unicode::trim(client_secret.value_or("")).empty()) co_return refuse("飞书注册成功但缺少 client_secret");
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());

  // The save and the start as one change of the channel: a delete waits for both.
  auto lifecycle = co_await channel_lifecycle_lock(*state, ImPlatform::Feishu).lock();
  {
    auto config = co_await channel_config_lock(*state, ImPlatform::Feishu).lock();
    auto saved = co_await async::run_blocking([&] {
      return feishu::complete_feishu_registration(context->channels_dir, context->master_key.get(),
                                                  *status.client_id, *client_secret);
    });
    if (!saved) co_return refuse(saved.error().message());
  }
  ChannelStartFn start = channel_lifecycle(*state, ImPlatform::Feishu).start;
  auto started = co_await start(state);
  if (!started) co_return tl::unexpected(started.error());
  auto view = co_await async::run_blocking([&] { return platform_view(*state, ImPlatform::Feishu); });
  if (!view) co_return refuse(view.error().message());
  if (!*view) co_return tl::unexpected(view->error());
  co_return serialize_registration_status(
      success_with_view(status.client_id, std::move(**view), status.fail_reason));
}

// ---- WeChat ----

async::Task<Answer> begin_wechat_channel_registration(std::shared_ptr<WebApiState> state) {
  const auto data_home = core(*state).data_home ? *core(*state).data_home : core(*state).boot.data_home;
  const std::string app_id = im::wechat::resolve_ilink_app_id(im::wechat::wechat_override_path(data_home));
  const std::string base_url = im::wechat::default_ilink_base_url();
  net::HttpClient client = im::wechat::wechat_registration_client();
  std::string version(kProgramVersion);
  auto fetched = co_await im::wechat::fetch_qrcode(client, base_url, app_id, version);
  if (!fetched) co_return refuse("wechat fetch_qrcode: " + fetched.error().display());
  {
    auto sessions = im::wechat::wechat_scan_sessions();
    auto guard = co_await sessions->lock.lock();
    sessions->by_device_code[fetched->qrcode] =
        im::wechat::WechatScanSession{fetched->qrcode, fetched->qrcode_img_content, base_url};
  }
  RegistrationStart start{
      fetched->qrcode, "", fetched->qrcode_img_content, fetched->qrcode_img_content, 2, 600, "wechat-ilink"};
  co_return serialize_registration_start(start);
}

async::Task<Answer> poll_wechat_scan_session(std::shared_ptr<WebApiState>, std::string device_code) {
  auto sessions = im::wechat::wechat_scan_sessions();
  bool known = false;
  {
    auto guard = co_await sessions->lock.lock();
    known = sessions->by_device_code.contains(device_code);
  }
  if (!known) co_return refuse("no active wechat scan session for device_code=" + device_code);
  co_return refuse(im::shared::channel_not_configured_text(ImPlatform::Wechat));
}

// ---- WhatsApp ----

RegistrationStart whatsapp_registration_start() { return {"whatsapp", "", "", "", 2, 60, "whatsapp_web"}; }

async::Task<Answer> poll_whatsapp_pairing(std::shared_ptr<WebApiState> state, std::string) {
  ChannelLifecycleSlots& slots = channel_lifecycle_slots(*state);
  WhatsappPairingSource running;
  {
    auto guard = co_await slots.whatsapp_mutex.lock();
    running = slots.whatsapp_pairing;
  }
  if (!running) co_return refuse("WhatsApp 后台服务未启动");
  WhatsappPairing pairing = co_await running();
  RegistrationPollStatus status;
  switch (pairing.kind) {
    case WhatsappPairing::Kind::Qr: {
      const auto left = pairing.expires_at - std::chrono::system_clock::now();
      if (left <= std::chrono::system_clock::duration::zero()) {
        status.state = connector::im::feishu::RegistrationState::Expired;
        status.fail_reason = "QR code expired";
      } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
        status.fail_reason =
            nlohmann::json{{"expires_in_seconds", seconds}, {"kind", "qr"}, {"qr_url", pairing.qr_code}}
                .dump();
      }
      break;
    }
    case WhatsappPairing::Kind::Paired: {
      auto view = co_await async::run_blocking([&] { return platform_view(*state, ImPlatform::Whatsapp); });
      if (!view) co_return refuse(view.error().message());
      if (!*view) co_return tl::unexpected(view->error());
      const std::string paired =
          nlohmann::json{{"jid", pairing.jid}, {"kind", "whatsapp_success"}, {"push_name", pairing.push_name}}
              .dump();
      status = success_with_view(pairing.jid, std::move(**view), paired);
      break;
    }
    case WhatsappPairing::Kind::NotConnected:
      break;
  }
  co_return serialize_registration_status(status);
}

}  // namespace tarvo::web_api
