#pragma once
// Verification of Cloudflare Access assertions ("cf-access-jwt-assertion"): RS256 tokens signed with the
// keys of the Access account, published as a JWKS. Keys are cached by "kid" for an hour; an unknown "kid"
// refetches the set at most once a minute. The audience and the time claims are checked against the
// configured application and the clock; any algorithm but RS256 is refused.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::web_api {

struct AccessAssertionSettings {
  std::string certs_url;  // the JWKS address
  std::string audience;   // the protected application's audience tag
};

// TARVO_REMOTE_ACCESS_CERTS_URL and TARVO_REMOTE_ACCESS_AUDIENCE (trimmed); none unless both are set.
std::optional<AccessAssertionSettings> access_assertion_settings_from_env();

// The claims checks alone, on a decoded payload: `aud` (a string or a list) holds the audience, `exp` is
// later than `now` and `nbf`, when present, not later. Fails with a short reason.
Status check_access_claims(const std::string& payload_json, const std::string& audience,
                           std::chrono::system_clock::time_point now);

class AccessAssertionVerifier {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Fetches a JWKS body; the default sends a GET with the project's HTTP client.
  using Fetch = std::function<async::Task<Result<std::string>>(std::string url)>;

  // No settings: every assertion is refused.
  explicit AccessAssertionVerifier(std::optional<AccessAssertionSettings> settings, Clock clock = {},
                                   Fetch fetch = {});
  ~AccessAssertionVerifier();

  // Whether the token verifies (signature, audience, time claims). Never fails otherwise.
  async::Task<bool> verify(std::string token);

  // Number of JWKS fetches so far (for the cache's tests).
  std::size_t fetch_count() const;

 private:
  struct Key;
  struct Cache;
  async::Task<bool> refresh(bool forced_by_unknown_kid);

  std::optional<AccessAssertionSettings> settings_;
  Clock clock_;
  Fetch fetch_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace tarvo::web_api
