#include "web_api/channels/wechat/wechat_registration.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/qr_login.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/wechat/wechat_channel.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace wechat = connector::im::wechat;

constexpr const char* kTarget = "app_lib::web_api::channels::wechat";
constexpr std::chrono::seconds kStatusTimeout{35};
constexpr const char* kRefreshesUsedUpText = "登录超时：二维码已过期 3 次，请重新发起登录";

struct Outcome {
  std::string state = "waiting";
  std::optional<std::string> fail_reason;
  std::optional<wechat::QrStatusResponse> confirmed;
  std::string effective_base;
};

nlohmann::json status_object(const std::string& state, std::optional<std::string> fail_reason,
                             std::optional<std::string> client_id = std::nullopt,
                             std::optional<std::string> robot_code = std::nullopt,
                             nlohmann::json config = nullptr, nlohmann::json platform_state = nullptr) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return nlohmann::json{{"state", state},
                        {"clientId", text(client_id)},
                        {"robotCode", text(robot_code)},
                        {"config", std::move(config)},
                        {"platformState", std::move(platform_state)},
                        {"failReason", text(fail_reason)}};
}

// The "; raw=" text of a reply, with the bot's token blanked: the poll's errors reach the log and the page.
std::string redacted_body(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("bot_token")) {
    parsed["bot_token"] = "<redacted>";
    return parsed.dump();
  }
  if (body.find("bot_token") != std::string::npos) return "<unreadable body with bot_token>";
  return body;
}

std::string app_id_of(const WebApiState& state) {
  return wechat::resolve_ilink_app_id(wechat::wechat_override_path(core(state).boot.data_home));
}

// The status request and the session's update, under the registry's lock.
async::Task<ApiResult<Outcome>> poll_locked(wechat::WechatScanSessions& sessions, std::string device_code,
                                            std::string app_id) {
  auto found = sessions.by_device_code.find(device_code);
  if (found == sessions.by_device_code.end())
    co_return tl::unexpected(
        ApiError::unprocessable("no active wechat scan session for device_code=" + device_code));
  wechat::WechatScanSession session = found->second;
  std::string base = session.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto request = net::HttpRequest::get(
      base + "/ilink/bot/get_qrcode_status?qrcode=" + net::url_encode_component(device_code));
  request.headers =
      wechat::build_ilink_headers(app_id, wechat::kIlinkClientVersion, std::nullopt, std::nullopt);
  request.timeout = kStatusTimeout;
  net::HttpClient client = wechat::wechat_registration_client();
  auto response = co_await net::async_send(std::move(client), std::move(request));
  std::string status = "wait";
  std::optional<wechat::QrStatusResponse> reply;
  if (!response) {
    if (!response.error().is_timeout())
      TLOG_WARN(kTarget, "[wechat] poll_qr_status network error, retrying: {}", response.error().full_text());
  } else if (!response->is_success()) {
    co_return tl::unexpected(
        ApiError::unprocessable("wechat poll_qr_status: get_qrcode_status HTTP " + response->status_text()));
  } else {
    auto parsed = wechat::read_qr_status_response(response->body);
    if (!parsed)
      co_return tl::unexpected(ApiError::unprocessable("wechat poll_qr_status: " + parsed.error().message() +
                                                       "; raw=" + redacted_body(response->body)));
    reply = std::move(*parsed);
    status = reply->status;
  }

  Outcome outcome;
  std::optional<std::string> failure;
  if (status == "wait") {
  } else if (status == "scaned") {
    outcome.fail_reason = nlohmann::json{{"kind", "scanned"}}.dump();
  } else if (status == "scaned_but_redirect") {
    if (reply->redirect_host && !reply->redirect_host->empty()) {
      found->second.base_url = "https://" + *reply->redirect_host;
      TLOG_INFO(kTarget, "[wechat] IDC redirect → {}", found->second.base_url);
    }
  } else if (status == "expired") {
    if (session.refresh_count < kWechatQrRefreshLimit) {
      std::string version(wechat::kIlinkClientVersion);
      net::HttpClient refetch = wechat::wechat_registration_client();
      auto fresh =
          co_await wechat::fetch_qrcode(std::move(refetch), session.base_url, app_id, std::move(version));
      if (!fresh)
        co_return tl::unexpected(
            ApiError::unprocessable("wechat refetch_qrcode: " + fresh.error().display()));
      session.qrcode = fresh->qrcode;
      session.qrcode_img_content = fresh->qrcode_img_content;
      session.refresh_count += 1;
      sessions.by_device_code.erase(found);
      sessions.by_device_code[session.qrcode] = session;
      outcome.fail_reason =
          nlohmann::json{
              {"kind", "qr_refresh"}, {"device_code", fresh->qrcode}, {"qr_url", fresh->qrcode_img_content}}
              .dump();
      co_return outcome;
    }
    failure = kRefreshesUsedUpText;
  } else if (status == "confirmed") {
    if (!reply->bot_token || !reply->ilink_bot_id || !reply->ilink_user_id) {
      failure = "登录失败：服务器返回 confirmed 但缺字段";
    } else {
      outcome.state = "success";
      outcome.effective_base =
          reply->baseurl && !reply->baseurl->empty() ? *reply->baseurl : session.base_url;
      outcome.confirmed = std::move(reply);
      sessions.by_device_code.erase(found);
      co_return outcome;
    }
  } else {
    failure = "未知 QR 状态：" + status;
  }
  if (failure) {
    sessions.by_device_code.erase(found);
    if (failure->find("过期") != std::string::npos) {
      outcome.state = "expired";
    } else {
      outcome.state = "failed";
      outcome.fail_reason = std::move(failure);
    }
  }
  co_return outcome;
}

}  // namespace

async::Task<ApiResult<nlohmann::json>> poll_qr_status(std::shared_ptr<WebApiState> state,
                                                      std::string device_code) {
  auto resolve = [state] { return app_id_of(*state); };
  auto app_id = co_await async::run_blocking(std::move(resolve));
  const std::string id = app_id.value_or(std::string(wechat::default_ilink_app_id));
  auto sessions = wechat::wechat_scan_sessions();
  ApiResult<Outcome> outcome;
  {
    auto guard = co_await sessions->lock.lock();  // held through the request: logins poll one at a time
    outcome = co_await poll_locked(*sessions, device_code, id);
  }
  if (!outcome) co_return tl::unexpected(outcome.error());
  if (!outcome->confirmed) co_return status_object(outcome->state, outcome->fail_reason);

  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  const auto& bot = *outcome->confirmed;
  auto store = [ctx = *context, token = *bot.bot_token, bot_id = *bot.ilink_bot_id,
                user_id = *bot.ilink_user_id, base = outcome->effective_base] {
    return complete_wechat_registration(ctx, token, bot_id, user_id, base);
  };
  Result<im::shared::ChannelStatusView> stored;
  {
    auto guard = co_await channel_config_lock(*state, connector::im::wechat::kWechatPlatform).lock();
    stored = co_await async::run_blocking(std::move(store));
  }
  if (!stored) co_return tl::unexpected(ApiError::unprocessable(stored.error().message()));
  auto started = co_await start_platform_channel(state, connector::im::wechat::kWechatPlatform);
  if (!started) co_return tl::unexpected(started.error());
  auto view = channel_status_response(*state, *context, connector::im::wechat::kWechatPlatform);
  if (!view) co_return tl::unexpected(view.error());
  nlohmann::json success = {{"kind", "wechat_success"},
                            {"ilink_bot_id", *bot.ilink_bot_id},
                            {"ilink_user_id", *bot.ilink_user_id},
                            {"baseurl", outcome->effective_base}};
  co_return status_object("success", success.dump(), *bot.ilink_user_id, *bot.ilink_bot_id,
                          view->config ? im::shared::serialize_channel_config_view(*view->config) : nlohmann::json(),
                          im::shared::serialize_channel_status(*view));
}

}  // namespace tarvo::web_api
