#include "connector/im/dingtalk/token.h"

#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json.h"
#include "connector/im/shared/service_base_url.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::dingtalk {

namespace {

im::shared::ServiceBaseUrl& api_base() {
  static im::shared::ServiceBaseUrl base("TARVO_DINGTALK_API_BASE_URL", kDingtalkDefaultApiBaseUrl);
  return base;
}

struct DingtalkTokenRegistry {
  async::AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<shared::TokenCache>> caches;  // guarded by `mutex`
};

DingtalkTokenRegistry& dingtalk_registry() {
  static auto* registry = new DingtalkTokenRegistry();  // lives until the process ends, like its tokens
  return *registry;
}

}  // namespace

std::string dingtalk_api_base_url() { return api_base().get(); }

void set_dingtalk_api_base_url(std::string base) { api_base().set(std::move(base)); }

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

async::Task<std::shared_ptr<shared::TokenCache>> dingtalk_token_cache(std::string client_id,
                                                                      std::string client_secret) {
  auto& registry = dingtalk_registry();
  const std::string key = client_id + "::" + client_secret;
  auto guard = co_await registry.mutex.lock();
  auto& entry = registry.caches[key];
  if (!entry) {
    DingtalkTokenSource source{client_id, client_secret, net::HttpClient()};
    auto fetch = [source = std::move(source)]() -> async::Task<Result<shared::FetchedToken>> {
      auto got = co_await fetch_dingtalk_access_token(source);
      if (!got) co_return fail(got.error());
      co_return shared::FetchedToken{std::move(got->token), got->lifetime_seconds};
    };
    entry = std::make_shared<shared::TokenCache>(std::move(fetch));
  }
  co_return entry;
}

async::Task<Result<std::string>> get_dingtalk_access_token(TokenOverrideSlot override_slot,
                                                           std::string client_id, std::string client_secret) {
  if (override_slot) {
    auto guard = co_await override_slot->mutex.lock();
    if (override_slot->token) co_return *override_slot->token;
  }
  auto cache = co_await dingtalk_token_cache(std::move(client_id), std::move(client_secret));
  co_return co_await shared::get_or_refresh_token(std::move(cache));
}

}  // namespace tarvo::connector::im::dingtalk
