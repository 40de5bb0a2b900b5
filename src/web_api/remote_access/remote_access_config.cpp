#include "web_api/remote_access/remote_access_config.h"

#include "common/unicode.h"
#include "common/web_url.h"
#include "logging/secret_values.h"

namespace tarvo::web_api {

namespace {

constexpr std::size_t kMinPairingTokenChars = 20;

bool is_loopback_host(const WebUrl& url) {
  return url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]";
}

}  // namespace

Result<RemoteAccessConfig> validate_remote_access_origin(std::string_view public_origin) {
  auto url = parse_web_url(public_origin);
  if (!url) return fail("TARVO_REMOTE_PUBLIC_ORIGIN must be an absolute URL");
  const bool bare_origin = url->scheme == "https" && url->host_kind != WebUrl::HostKind::none &&
                           (url->path.empty() || url->path == "/") && !url->query && !url->fragment &&
                           !url->has_credentials();
  if (!bare_origin) return fail("TARVO_REMOTE_PUBLIC_ORIGIN must be an HTTPS origin without a path");
  if (is_loopback_host(*url)) return fail("TARVO_REMOTE_PUBLIC_ORIGIN must not be a loopback origin");
  RemoteAccessConfig config;
  config.public_origin = url->origin();
  config.public_host = url->authority();
  return config;
}

Result<RemoteAccessConfig> validate_remote_access_config(std::string_view public_origin,
                                                         std::string_view pairing_token,
                                                         bool require_access) {
  auto config = validate_remote_access_origin(public_origin);
  if (!config) return config;
  if (unicode::scalar_count(unicode::trim(pairing_token)) < kMinPairingTokenChars) {
    return fail("TARVO_REMOTE_PAIRING_TOKEN must contain at least 20 characters");
  }
  config->pairing_token = std::string(pairing_token);
  logging::redact::remember_secret(pairing_token);
  config->cloudflare_access_protected = require_access;
  return config;
}

}  // namespace tarvo::web_api
