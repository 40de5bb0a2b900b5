#pragma once
// The first step of binding a WeChat bot: a fresh login QR code from the iLink service, the two answer
// records of the login and the error its steps report.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "net/http_client.h"

namespace tarvo::connector::im::wechat {

struct QrCodeResponse {
  std::string qrcode;
  std::string qrcode_img_content;
  bool operator==(const QrCodeResponse&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("QrCodeResponse", field("qrcode", &QrCodeResponse::qrcode),
                         field("qrcode_img_content", &QrCodeResponse::qrcode_img_content));
  }
};

struct QrStatusResponse {
  std::string status;  // "wait", "scaned", "scaned_but_redirect", "expired", "confirmed"
  std::optional<std::string> bot_token;
  std::optional<std::string> ilink_bot_id;
  std::optional<std::string> baseurl;
  std::optional<std::string> ilink_user_id;
  std::optional<std::string> redirect_host;
  bool operator==(const QrStatusResponse&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("QrStatusResponse", field("status", &QrStatusResponse::status),
                         field("bot_token", &QrStatusResponse::bot_token),
                         field("ilink_bot_id", &QrStatusResponse::ilink_bot_id),
                         field("baseurl", &QrStatusResponse::baseurl),
                         field("ilink_user_id", &QrStatusResponse::ilink_user_id),
                         field("redirect_host", &QrStatusResponse::redirect_host));
  }
};

struct WechatLoginError {
  enum class Kind { Network, InvalidResponse };
  Kind kind = Kind::Network;
  std::string message;
  // "network error: ..." or "invalid response: ...".
  std::string display() const;
  bool operator==(const WechatLoginError&) const = default;
};

template <class T>
using WechatLoginResult = tl::expected<T, WechatLoginError>;

// One JSON value (white space around it allowed); null optional members read as empty.
Result<QrCodeResponse> read_qrcode_response(std::string_view body);
Result<QrStatusResponse> read_qr_status_response(std::string_view body);

// GET <base without trailing "/">/ilink/bot/get_bot_qrcode?bot_type=3 with the iLink headers and no token.
// Nothing is retried; the client's time-outs and User-Agent are the caller's.
async::Task<WechatLoginResult<QrCodeResponse>> fetch_qrcode(net::HttpClient client, std::string base_url,
                                                            std::string app_id, std::string client_version);

}  // namespace tarvo::connector::im::wechat
