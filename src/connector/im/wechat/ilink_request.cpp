/*
 * Prepares what surrounds an iLink request: the headers, the closing body member, the application
 * id and the registration client. Most functions work out their result afresh from their
 * arguments, the environment or a file. State lasts between calls in just two function-local
 * statics, the registration client and the scan-session table. A refused header value drops its
 * own header and never fails the request, so callers get no sign of the omission.
 */
#include "connector/im/wechat/ilink_request.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "common/base64.h"
#include "common/digits.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/random.h"

namespace tarvo::connector::im::wechat {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::wechat";

// The only view of the override file that is read: everything else in it is skipped.
struct WechatConfigSection {
  std::optional<std::string> ilink_app_id;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WechatConfigSection", field("ilink_app_id", &WechatConfigSection::ilink_app_id));
  }
};
struct TarvoConfig {
  std::optional<WechatConfigSection> wechat;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TarvoConfig", field("wechat", &TarvoConfig::wechat));
  }
};

// Joins four random bytes with the first as the lowest: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. Each
// byte is widened before its shift, since shifting a promoted int by 24 could reach the sign bit.
std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> bytes{};
  platform::random_bytes(bytes);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Every way of having no usable id (unreadable file, bad UTF-8, bad JSON, absent member, blank
// text) ends in the same nullopt, so the caller cannot tell them apart.
std::optional<std::string> override_app_id(const std::filesystem::path& path) {
  auto text = platform::read_file_bytes(path);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  auto config = from_json_text<TarvoConfig>(*text);
  if (!config || !config->wechat || !config->wechat->ilink_app_id) return std::nullopt;
  auto trimmed = unicode::trim(*config->wechat->ilink_app_id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string default_ilink_base_url() {
  auto set = platform::env_var("TARVO_WECHAT_ILINK_BASE_URL");
  // A variable that is set but empty counts as unset; otherwise logins would start from an empty
  // address.
  return set && !set->empty() ? *set : std::string(kDefaultIlinkBaseUrl);
}

// An empty value passes because the loop never runs, so callers that don't want an empty header
// must test for it themselves.
bool is_valid_ilink_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes of 128 and above would be negative and fail the "< 32" test
    // without this cast.
    const auto b = static_cast<unsigned char>(ch);
    if (b != 9 && (b < 32 || b == 127)) return false;
  }
  return true;
}

// "1.0.6" gives 65536 + 0 + 6 = 65542. After a trailing dot `start` equals the length, and substr
// then yields an empty piece rather than throwing.
std::uint32_t encode_ilink_client_version(std::string_view version) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size() && start <= version.size(); ++i) {
    const auto dot = version.find('.', start);
    const auto piece =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The mask keeps a large part out of its neighbour's byte: in "1.300.0" the 300 becomes 44,
    // giving 65536 + 11264 = 76800.
    parts[i] = parse_unsigned<std::uint32_t>(piece).value_or(0) & 0xFFu;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts[0] * 65536u + parts[1] * 256u + parts[2];
}

net::HttpHeaders build_ilink_headers(std::string_view app_id, std::string_view client_version,
                                     const std::optional<std::string>& bot_token,
                                     const std::optional<std::string>& route_tag) {
  net::HttpHeaders headers;
  headers.add("Content-Type", "application/json");
  if (is_valid_ilink_header_value(app_id)) headers.add("iLink-App-Id", std::string(app_id));
  headers.add("iLink-App-ClientVersion", std::to_string(encode_ilink_client_version(client_version)));
  headers.add("AuthorizationType", "ilink_bot_token");
  if (bot_token) {
    // Trimmed before the check, so a newline at the end of a stored token doesn't cost the header.
    // A blank token sends no "Authorization", though "AuthorizationType" is sent either way.
    const auto trimmed = unicode::trim(*bot_token);
    if (!trimmed.empty()) {
      std::string bearer = "Bearer " + std::string(trimmed);
      if (is_valid_ilink_header_value(bearer)) headers.add("Authorization", std::move(bearer));
    }
  }
  // The Base64 covers the number's decimal text, not its four bytes: 513 is sent as "NTEz". It is
  // drawn anew for each header set.
  headers.add("X-WECHAT-UIN", base64_encode(std::to_string(random_u32())));
  if (route_tag && !route_tag->empty() && is_valid_ilink_header_value(*route_tag))
    headers.add("SKRouteTag", *route_tag);
  return headers;
}

// `body` must already be an object: erasing by key throws on any other JSON type, null included.
// Without the erase, assigning to an existing key would keep its old position.
void write_ilink_base_info(nlohmann::ordered_json& body, std::string_view client_version) {
  body.erase("base_info");  // it must be the last member
  body["base_info"] = nlohmann::ordered_json{{"channel_version", std::string(client_version)}};
}

// The body is taken by value, so a caller's own copy stays without "base_info". dump() throws if a
// string in it is not valid UTF-8.
std::string ilink_json_body(nlohmann::ordered_json body, std::string_view client_version) {
  write_ilink_base_info(body, client_version);
  return body.dump();
}

std::string resolve_ilink_app_id(const std::filesystem::path& override_path) {
  if (auto id = override_app_id(override_path)) {
    TLOG_INFO(kTarget, "[wechat] iLink-App-Id from config override (len={})", id->size());
    return *id;
  }
  TLOG_DEBUG(kTarget, "[wechat] iLink-App-Id falls back to compile-time default");
  return std::string(default_ilink_app_id);
}

std::filesystem::path wechat_override_path(const std::filesystem::path& data_home) {
  return data_home / "global" / "wechat.json";
}

net::HttpClientOptions wechat_registration_user_agent(net::HttpClientOptions options) {
  options.user_agent = std::string(kWechatUserAgent);
  return options;
}

net::HttpClient wechat_registration_client() {
  // The static is initialised once even when first calls race; later calls skip the lambda and
  // copy the finished client.
  static const net::HttpClient client = [] {
    net::HttpClientOptions options;
    options.timeout = std::chrono::seconds(40);
    return net::HttpClient(wechat_registration_user_agent(std::move(options)));
  }();
  return client;
}

// Callers share ownership of a single table, so it outlives any of them that still holds the
// pointer.
std::shared_ptr<WechatScanSessions> wechat_scan_sessions() {
  static const auto sessions = std::make_shared<WechatScanSessions>();
  return sessions;
}

}  // namespace tarvo::connector::im::wechat
