#include "web_api/remote_access/remote_access_assertion.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/base64.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "platform/environment.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr auto kKeyLifetime = std::chrono::hours(1);
constexpr auto kUnknownKidRefetch = std::chrono::minutes(1);
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> b64url(std::string_view text) {
  return base64_decode_text(text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

// An RSA public key from the JWK members "n" and "e" (big-endian bytes, base64url).
std::shared_ptr<EVP_PKEY> rsa_key_from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object() || jwk.value("kty", "") != "RSA") return nullptr;
  if (!jwk.contains("n") || !jwk["n"].is_string() || !jwk.contains("e") || !jwk["e"].is_string())
    return nullptr;
  auto n = b64url(jwk["n"].get<std::string>());
  auto e = b64url(jwk["e"].get<std::string>());
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  BIGNUM* bn_n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
}

bool rs256_verifies(EVP_PKEY* key, std::string_view signed_part, const std::string& signature) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::optional<nlohmann::json> parse_object(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<double> number_claim(const nlohmann::json& payload, const char* name) {
  if (!payload.contains(name)) return std::nullopt;
  const auto& v = payload[name];
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

std::optional<AccessAssertionSettings> access_assertion_settings_from_env() {
  auto url = platform::env_var("TARVO_REMOTE_ACCESS_CERTS_URL");
  auto audience = platform::env_var("TARVO_REMOTE_ACCESS_AUDIENCE");
  if (!url || !audience) return std::nullopt;
  AccessAssertionSettings settings{std::string(unicode::trim(*url)), std::string(unicode::trim(*audience))};
  if (settings.certs_url.empty() || settings.audience.empty()) return std::nullopt;
  return settings;
}

Status check_access_claims(const std::string& payload_json, const std::string& audience,
                           std::chrono::system_clock::time_point now) {
  auto payload = parse_object(payload_json);
  if (!payload) return fail("payload is not a JSON object");
  bool audience_ok = false;
  if (payload->contains("aud")) {
    const auto& aud = (*payload)["aud"];
    if (aud.is_string()) audience_ok = aud.get<std::string>() == audience;
    if (aud.is_array()) {
      for (const auto& a : aud)
        audience_ok = audience_ok || (a.is_string() && a.get<std::string>() == audience);
    }
  }
  if (!audience_ok) return fail("audience mismatch");
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = number_claim(*payload, "exp");
  if (!exp) return fail("no expiry");
  if (*exp <= seconds) return fail("expired");
  if (payload->contains("nbf")) {
    auto nbf = number_claim(*payload, "nbf");
    if (!nbf) return fail("malformed nbf");
    if (*nbf > seconds) return fail("not yet valid");
  }
  return {};
}

struct AccessAssertionVerifier::Cache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::optional<std::chrono::steady_clock::time_point> attempted_at;
  std::size_t fetches = 0;
};

AccessAssertionVerifier::AccessAssertionVerifier(std::optional<AccessAssertionSettings> settings, Clock clock,
                                                 Fetch fetch)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      fetch_(std::move(fetch)),
      cache_(std::make_shared<Cache>()) {
  if (!fetch_) {
    fetch_ = [](std::string url) -> async::Task<Result<std::string>> {
      net::HttpClientOptions options;
      options.timeout = std::chrono::seconds(10);
      options.max_body_bytes = 1u << 20;
      net::HttpClient client(options);
      net::HttpRequest request = net::HttpRequest::get(std::move(url));
      auto answer = co_await net::async_send(client, std::move(request));
      if (!answer) co_return fail(answer.error().message());
      if (!answer->is_success()) co_return fail("signing keys answered " + answer->status_text());
      co_return std::move(answer->body);
    };
  }
}

AccessAssertionVerifier::~AccessAssertionVerifier() = default;

std::size_t AccessAssertionVerifier::fetch_count() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->fetches;
}

async::Task<bool> AccessAssertionVerifier::refresh(bool forced_by_unknown_kid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cache_->mutex);
    if (forced_by_unknown_kid && cache_->attempted_at && now - *cache_->attempted_at < kUnknownKidRefetch)
      co_return false;
    cache_->attempted_at = now;
    ++cache_->fetches;
  }
  std::string url = settings_->certs_url;
  auto body = co_await fetch_(std::move(url));
  if (!body) {
    TLOG_WARN(kTarget, "[web-api] remote access signing keys unavailable: {}", body.error().message());
    co_return false;
  }
  auto jwks = parse_object(*body);
  if (!jwks || !jwks->contains("keys") || !(*jwks)["keys"].is_array()) {
    TLOG_WARN(kTarget, "[web-api] remote access signing keys unreadable");
    co_return false;
  }
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
  for (const auto& jwk : (*jwks)["keys"]) {
    if (!jwk.is_object() || !jwk.contains("kid") || !jwk["kid"].is_string()) continue;
    if (auto key = rsa_key_from_jwk(jwk)) keys[jwk["kid"].get<std::string>()] = std::move(key);
  }
  std::lock_guard lock(cache_->mutex);
  cache_->keys = std::move(keys);
  cache_->fetched_at = now;
  co_return true;
}

async::Task<bool> AccessAssertionVerifier::verify(std::string token) {
  if (!settings_ || token.size() > kMaxTokenBytes) co_return false;
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) co_return false;
  auto header_text = b64url(std::string_view(token).substr(0, first));
  auto payload_text = b64url(std::string_view(token).substr(first + 1, second - first - 1));
  auto signature = b64url(std::string_view(token).substr(second + 1));
  if (!header_text || !payload_text || !signature) co_return false;
  auto header = parse_object(*header_text);
  if (!header || !header->contains("alg") || (*header)["alg"] != "RS256") co_return false;
  if (!header->contains("kid") || !(*header)["kid"].is_string()) co_return false;
  const std::string kid = (*header)["kid"].get<std::string>();
  if (!check_access_claims(*payload_text, settings_->audience, clock_())) co_return false;

  auto lookup = [this, &kid]() -> std::pair<std::shared_ptr<EVP_PKEY>, bool> {
    std::lock_guard lock(cache_->mutex);
    const bool fresh =
        cache_->fetched_at && std::chrono::steady_clock::now() - *cache_->fetched_at < kKeyLifetime;
    if (!fresh) return {nullptr, false};
    auto found = cache_->keys.find(kid);
    return {found == cache_->keys.end() ? nullptr : found->second, true};
  };
  auto [key, fresh] = lookup();
  if (!key) {
    // A stale set is refetched at once; an unknown kid in a fresh one at most once a minute.
    const bool refreshed = co_await refresh(fresh);
    if (!refreshed) co_return false;
    key = lookup().first;
    if (!key) co_return false;
  }
  co_return rs256_verifies(key.get(), std::string_view(token).substr(0, second), *signature);
}

}  // namespace tarvo::web_api
