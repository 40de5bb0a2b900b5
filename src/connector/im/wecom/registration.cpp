#include "connector/im/wecom/registration.h"

#include <cstdlib>

#include "common/async/task.h"
#include "common/json_record.h"
#include "common/percent_coding.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::wecom {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::wecom::registration";

// The body with the new bot's secret blanked: the parse error's text reaches the log and the page.
std::string redact_secret(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("data") && parsed["data"].is_object() &&
      parsed["data"].contains("bot_info") && parsed["data"]["bot_info"].is_object() &&
      parsed["data"]["bot_info"].contains("secret")) {
    parsed["data"]["bot_info"]["secret"] = "<redacted>";
    return parsed.dump();
  }
  if (body.find("secret") != std::string::npos) return "<unreadable body with a secret>";
  return body;
}

}  // namespace

std::string wecom_registration_base_url() {
  const char* env = std::getenv("TARVO_WECOM_REGISTRATION_BASE_URL");
  std::string base = env && *env ? env : kDefaultWecomRegistrationBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string percent_encode_strict(std::string_view text) { return percent_encode(text); }

async::Task<Result<nlohmann::json>> begin_wecom_scan_registration(std::string base_url) {
  net::HttpClient client{net::HttpClientOptions{}};
  auto request = net::HttpRequest::get(base_url + "/ai/qc/generate?source=wecom-cli&plat=2");
  auto response = co_await net::async_send(client, std::move(request));  // the client outlives the exchange
  if (!response) {
    if (response.error().is_body()) co_return fail("parse wecom qr generate response");
    co_return fail(Error("Failed to GET wecom qr generate endpoint", response.error()));
  }
  if (!response->is_success())
    co_return fail("wecom qr generate failed: " + response->status_text() + " " + response->text());
  auto outer = from_json_text<WecomQrGenerateOuter>(response->body);
  if (!outer) co_return fail("parse wecom qr generate response");
  if (!outer->data) co_return fail("wecom qr generate: missing data field");
  const auto& data = *outer->data;
  co_return nlohmann::json{{"scode", data.scode},
                           {"authUrl", data.auth_url},
                           {"fallbackUrl", base_url + "/ai/qc/gen?source=wecom-cli&scode=" + data.scode},
                           {"intervalSeconds", 3},
                           {"expiresInSeconds", 300},
                           {"source", "WECOM_QR_SCAN"}};
}

async::Task<Result<nlohmann::ordered_json>> poll_wecom_scan_registration(std::string base_url,
                                                                         std::string scode) {
  net::HttpClient client{net::HttpClientOptions{}};
  auto request =
      net::HttpRequest::get(base_url + "/ai/qc/query_result?scode=" + percent_encode_strict(scode));
  auto response = co_await net::async_send(client, std::move(request));  // the client outlives the exchange
  nlohmann::ordered_json waiting = {{"state", "waiting"}, {"botId", nullptr}, {"secret", nullptr}};
  if (!response) {
    if (response.error().is_body()) co_return fail("read wecom qr poll response body");
    co_return fail(Error("Failed to GET wecom qr query_result endpoint", response.error()));
  }
  if (!response->is_success()) {
    TLOG_WARN(kTarget, "[channel/wecom] poll_registration non-success http: {}", response->status_text());
    co_return waiting;
  }
  auto outer = from_json_text<WecomQrResultOuter>(response->body);
  if (!outer || !outer->data)
    co_return fail(Error("parse wecom qr poll response: " + redact_secret(response->body),
                         outer ? Error("missing data") : outer.error()));
  const auto& data = *outer->data;
  if (data.status != "success") co_return waiting;
  if (!data.bot_info) co_return fail("wecom qr poll: status=success but bot_info missing");
  if (data.bot_info->botid.empty() || data.bot_info->secret.empty())
    co_return fail("wecom qr poll: bot_info has empty botid or secret");
  co_return nlohmann::ordered_json{
      {"state", "success"}, {"botId", data.bot_info->botid}, {"secret", data.bot_info->secret}};
}

}  // namespace tarvo::connector::im::wecom
