/*
 * Asks the iLink service for a login QR code and reads the JSON answers of the login. fetch_qrcode
 * makes a single request and turns its outcome into either a record or a WechatLoginError: Network
 * when no full answer came, InvalidResponse when one came but its HTTP status or its JSON was not
 * usable.
 */
#include "connector/im/wechat/qr_login.h"

#include <chrono>
#include <utility>

#include "common/async/task.h"
#include "common/json_record.h"
#include "connector/im/wechat/ilink_request.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "runtime/pending/pending_queue.h"

namespace tarvo::connector::im::wechat {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::wechat";

// The steady clock does not jump when the system time is set, so the logged duration holds even
// then.
std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return runtime::pending::duration_debug_text(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::string WechatLoginError::display() const {
  return (kind == Kind::Network ? "network error: " : "invalid response: ") + message;
}

Result<QrCodeResponse> read_qrcode_response(std::string_view body) {
  return from_json_text<QrCodeResponse>(body);
}

Result<QrStatusResponse> read_qr_status_response(std::string_view body) {
  return from_json_text<QrStatusResponse>(body);
}

// The arguments are taken by value because the coroutine suspends during the request and its frame
// must own what it still uses afterwards.
async::Task<WechatLoginResult<QrCodeResponse>> fetch_qrcode(net::HttpClient client, std::string base_url,
                                                            std::string app_id, std::string client_version) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string url = base_url + "/ilink/bot/get_bot_qrcode?bot_type=3";
  auto request = net::HttpRequest::get(url);
  request.headers = build_ilink_headers(app_id, client_version, std::nullopt, std::nullopt);
  TLOG_INFO(kTarget, "[wechat] fetch_qrcode GET {}", url);
  const auto start = std::chrono::steady_clock::now();
  auto response = co_await net::async_send(std::move(client), std::move(request));
  if (!response) {
    const auto& error = response.error();
    if (error.is_body())  // the answer came, its body did not
      co_return tl::unexpected(WechatLoginError{WechatLoginError::Kind::Network, error.message()});
    TLOG_WARN(kTarget, "[wechat] fetch_qrcode network error after {}: {}", elapsed_since(start),
              error.message());
    co_return tl::unexpected(WechatLoginError{WechatLoginError::Kind::Network, error.message()});
  }
  // The status is tested before the body is parsed, so an error page is reported by its HTTP
  // status and not as bad JSON.
  if (!response->is_success()) {
    TLOG_WARN(kTarget, "[wechat] fetch_qrcode HTTP {} after {}", response->status_text(),
              elapsed_since(start));
    co_return tl::unexpected(WechatLoginError{WechatLoginError::Kind::InvalidResponse,
                                              "get_bot_qrcode HTTP " + response->status_text()});
  }
  const std::string& body = response->body;
  TLOG_INFO(kTarget, "[wechat] fetch_qrcode OK http={} body_len={} elapsed={}", response->status_text(),
            body.size(), elapsed_since(start));
  auto record = read_qrcode_response(body);
  // The error carries the parser's message and the whole body, so that an unexpected answer can be
  // told from a malformed one.
  if (!record)
    co_return tl::unexpected(WechatLoginError{WechatLoginError::Kind::InvalidResponse,
                                              record.error().message() + "; raw=" + body});
  co_return std::move(*record);
}

}  // namespace tarvo::connector::im::wechat
