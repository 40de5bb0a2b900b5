#include "connector/im/feishu/registration.h"

#include <zlib.h>

#include <chrono>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_record.h"
#include "common/path_text.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/web_url.h"
#include "connector/im/dingtalk/registration.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "net/http_message.h"
#include "platform/environment.h"

namespace tarvo::connector::im::feishu {
namespace {

constexpr std::string_view kDefaultFeishuRegistrationBase = "https://accounts.feishu.cn";
constexpr std::string_view kAddonsDocument = R"({"callbacks":{"items":["card.action.trigger"]}})";

// The URL in its serialised form, as the parser took it apart.
std::string serialise_url(const WebUrl& url) {
  std::string out = url.scheme + ":";
  if (!url.host.empty() || url.special()) {
    out += "//";
    if (url.has_credentials()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::string feishu_registration_base_url() {
  auto set = platform::env_var("TARVO_FEISHU_REGISTRATION_BASE_URL");
  return set && !set->empty() ? *set : std::string(kDefaultFeishuRegistrationBase);
}

std::string feishu_registration_url() {
  std::string base = feishu_registration_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kFeishuRegistrationPath);
}

std::vector<std::pair<std::string, std::string>> feishu_registration_begin_form() {
  return {{"action", "begin"},
          {"archetype", "PersonalAgent"},
          {"auth_method", "client_secret"},
          {"request_user_info", "open_id"}};
}

std::vector<std::pair<std::string, std::string>> feishu_registration_poll_form(std::string device_code) {
  return {{"action", "poll"}, {"device_code", std::move(device_code)}};
}

Result<FeishuRegistrationBegin> parse_feishu_registration_begin(std::string_view body) {
  return from_json_text<FeishuRegistrationBegin>(body);
}

std::string feishu_complete_verification_uri(const FeishuRegistrationBegin& begin) {
  if (begin.verification_uri_complete) return *begin.verification_uri_complete;
  return begin.verification_uri + "?user_code=" + begin.user_code;
}

Result<FeishuRegistrationPoll> parse_feishu_registration_poll(std::string_view body) {
  return from_json_text<FeishuRegistrationPoll>(body);
}

shared::RegistrationState classify_feishu_poll_error(std::string_view code) {
  if (code == "authorization_pending" || code == "slow_down") return shared::RegistrationState::Waiting;
  if (code == "access_denied") return shared::RegistrationState::Fail;
  if (code == "expired_token") return shared::RegistrationState::Expired;
  return shared::RegistrationState::Unknown;
}

Result<std::string> feishu_registration_addons() {
  z_stream stream{};
  // 15 + 16: a gzip wrapper around the deflate data.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("gzip addons: deflateInit2 failed");
  gz_header header{};
  header.time = 0;
  header.os = 255;
  if (deflateSetHeader(&stream, &header) != Z_OK) {
    deflateEnd(&stream);
    return fail("gzip addons: deflateSetHeader failed");
  }
  std::string input(kAddonsDocument);
  std::string out(deflateBound(&stream, static_cast<uLong>(input.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (done != Z_STREAM_END) return fail("gzip addons: deflate failed");
  out.resize(written);
  return base64_encode(out, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

Result<std::string> begin_feishu_registration(std::string_view verification_uri,
                                              const std::optional<std::string>& client_id) {
  auto url = parse_web_url(verification_uri);
  if (!url) return tl::unexpected(url.error().context("parse feishu registration URL"));
  auto addons = feishu_registration_addons();
  if (!addons) return tl::unexpected(addons.error());
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"from", "sdk"}, {"source", "node-sdk/tarvo"}, {"tp", "sdk"}, {"addons", *addons}};
  if (client_id && !unicode::trim(*client_id).empty())
    pairs.emplace_back("clientID", *client_id);
  else
    pairs.emplace_back("createOnly", "true");
  std::string query = url->query.value_or("");
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += net::url_encode_component(name) + "=" + net::url_encode_component(value);
  }
  url->query = std::move(query);
  return serialise_url(*url);
}

Status complete_feishu_registration(const std::filesystem::path& channels_dir,
                                    const storage::SecureStorage* master_key, std::string_view app_id,
                                    std::string_view app_secret) {
  const std::string id(unicode::trim(app_id));
  const std::string secret_text(unicode::trim(app_secret));
  if (id.empty()) return fail("app_id is required");
  if (secret_text.empty()) return fail("app_secret is required");
  auto secret = shared::protect_channel_secret(master_key, secret_text);
  if (!secret) return tl::unexpected(secret.error());
  const std::string now = format_rfc3339(std::chrono::system_clock::now());
  auto existing = load_feishu_stored_config(channels_dir);
  if (!existing) return tl::unexpected(existing.error());
  // A new record, over whatever was there: only the first binding's time is kept.
  FeishuStoredConfig config;
  config.credentials.app_id = id;
  config.credentials.app_secret_encrypted = std::move(secret->first);
  config.credentials.app_secret_storage = secret->second;
  config.metadata.created_at =
      *existing && !(*existing)->metadata.created_at.empty() ? (*existing)->metadata.created_at : now;
  config.metadata.updated_at = now;
  config.metadata.provisioning_version = kFeishuProvisioningVersion;
  return save_feishu_stored_config(channels_dir, config);
}

std::string registration_verification_url(std::string_view user_code,
                                          std::optional<std::string_view> source) {
  std::string out =
      dingtalk::dingtalk_registration_page() + "?user_code=" + percent_encode_segment(user_code);
  if (source) {
    auto trimmed = unicode::trim(*source);
    if (!trimmed.empty()) out += "&source=" + percent_encode_segment(trimmed);
  }
  return out;
}

}  // namespace tarvo::connector::im::feishu
