#include "connector/im/dingtalk/token.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/environment.h"

namespace tarvo::connector::dingtalk {

namespace {

std::mutex& base_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& base_override() {
  static std::optional<std::string> value;
  return value;
}

std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string dingtalk_api_base_url() {
  {
    std::lock_guard lock(base_mutex());
    if (base_override()) return *base_override();
  }
  auto set = platform::env_var("TARVO_DINGTALK_API_BASE_URL");
  return without_trailing_slashes(set && !set->empty() ? *set : std::string(kDingtalkDefaultApiBaseUrl));
}

void set_dingtalk_api_base_url(std::string base) {
  std::lock_guard lock(base_mutex());
  if (base.empty())
    base_override().reset();
  else
    base_override() = without_trailing_slashes(std::move(base));
}

net::HttpRequest& with_dingtalk_token_header(net::HttpRequest& request, const std::string& token) {
  return request.header(kDingtalkTokenHeader, token);
}

async::Task<Result<DingtalkAccessToken>> fetch_dingtalk_access_token(DingtalkTokenSource source) {
  // Written by hand so the two members keep this order on the wire.
  const std::string body = "{\"appKey\":" + nlohmann::json(source.app_key).dump() +
                           ",\"appSecret\":" + nlohmann::json(source.app_secret).dump() + "}";
  auto request = net::HttpRequest::post(dingtalk_api_base_url() + "/v1.0/oauth2/accessToken");
  request.json(body);
  auto answer = co_await net::async_send(source.http, std::move(request));
  if (!answer) co_return fail(Error("Failed to request DingTalk accessToken", answer.error()));
  if (!answer->is_success())
    co_return fail("DingTalk token request failed: " + net::status_text(answer->status()) + " " +
                   answer->text());
  auto parsed = parse_json(answer->body);
  if (!parsed) co_return fail(Error("Failed to parse token response", parsed.error()));
  const auto token = parsed->is_object() ? parsed->find("accessToken") : parsed->end();
  const auto lifetime = parsed->is_object() ? parsed->find("expireIn") : parsed->end();
  if (token == parsed->end() || !token->is_string())
    co_return fail(Error("Failed to parse token response", Error("missing field `accessToken`")));
  if (lifetime == parsed->end() || !lifetime->is_number_unsigned())
    co_return fail(Error("Failed to parse token response", Error("`expireIn` is not an unsigned integer")));
  co_return DingtalkAccessToken{token->get<std::string>(), lifetime->get<std::uint64_t>()};
}

}  // namespace tarvo::connector::dingtalk
