#pragma once
// What every request to the WeChat iLink bot service shares: its header set, the "base_info" member that
// ends every JSON body, the application id (with its override file), the User-Agent, the one registration
// client of the process and the table of active scan sessions.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "net/http_client.h"
#include "net/http_headers.h"

namespace tarvo::connector::im::wechat {

// The client version sent encoded in "iLink-App-ClientVersion" and unchanged as "channel_version".
inline constexpr std::string_view kIlinkClientVersion = "1.0.6";
// The application id the iLink service issued to this program.
inline constexpr std::string_view default_ilink_app_id = "trv";
inline constexpr std::string_view kWechatUserAgent = "tarvo-wechat-ilink/0.1 (https://tarvo.app)";
// The service's own address; TARVO_WECHAT_ILINK_BASE_URL replaces it.
inline constexpr std::string_view kDefaultIlinkBaseUrl = "https://ilinkai.weixin.qq.com";

// The default iLink API base a new login starts from: TARVO_WECHAT_ILINK_BASE_URL when set, else the
// service's address. A bound bot uses the base stored in its configuration instead.
std::string default_ilink_base_url();

// HT, 32..126 and every byte of 128 or above; anything else (control bytes, DEL) is refused.
bool is_valid_ilink_header_value(std::string_view value);

// a*65536 + b*256 + c over the low 8 bits of the first three "."-separated unsigned decimals (an optional
// "+"); a piece that is absent or not such a number counts 0.
std::uint32_t encode_ilink_client_version(std::string_view version);

// A fresh header set for one request; a value that is not a valid header value leaves out that header.
net::HttpHeaders build_ilink_headers(std::string_view app_id, std::string_view client_version,
                                     const std::optional<std::string>& bot_token,
                                     const std::optional<std::string>& route_tag);

// Appends `"base_info":{"channel_version":...}` as the body's last member.
void write_ilink_base_info(nlohmann::ordered_json& body, std::string_view client_version);
// The body written compactly, "base_info" last.
std::string ilink_json_body(nlohmann::ordered_json body, std::string_view client_version);

// The override `{"wechat":{"ilink_app_id":"..."}}` of the file at `override_path` (read anew every call),
// trimmed; the built-in id when the file is missing or malformed or the value is blank.
std::string resolve_ilink_app_id(const std::filesystem::path& override_path);
// `<data home>/global/wechat.json`: beside config.json, whose store takes only string members.
std::filesystem::path wechat_override_path(const std::filesystem::path& data_home);

net::HttpClientOptions wechat_registration_user_agent(net::HttpClientOptions options);
// One per process, created on the first call: 40 s for the whole exchange.
net::HttpClient wechat_registration_client();

// A scan in progress; its fields belong to the registration route and the status poll.
struct WechatScanSession {
  std::string qrcode;
  std::string qrcode_img_content;
  std::string base_url;
  std::uint32_t refresh_count = 0;  // expired codes replaced so far
};
struct WechatScanSessions {
  async::AsyncMutex lock;
  std::map<std::string, WechatScanSession> by_device_code;  // guarded by `lock`
};
// One per process, created empty on the first call.
std::shared_ptr<WechatScanSessions> wechat_scan_sessions();

}  // namespace tarvo::connector::im::wechat
