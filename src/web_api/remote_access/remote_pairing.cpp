/*
 * Exchanges a pairing token for a session cookie, and reports or ends the session that cookie
 * names. A POST passes the body, live state, origin, attempt limit and token checks in that order,
 * and a session is stored after the last one succeeds; the gate later looks up that same entry.
 * Failures by client key and sessions by id live in two maps of the shared state, each under its
 * own mutex, and no function here holds both.
 */
#include "web_api/remote_access/remote_pairing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "web_api/http/extractors.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTooManyAttempts = "配对尝试过多，请稍后再试";
// Bounds the header text that can become a key in the attempts map.
constexpr std::size_t kMaxClientKeyBytes = 64;

struct RemotePairingRequest {
  std::string pairing_token;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("RemotePairingRequest", field("pairingToken", &RemotePairingRequest::pairing_token));
  }
};

std::string uuid_hex(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : id.bytes()) {
    // High half first, so the byte 0x4f becomes "4f" and the 16 bytes of a UUID become 32 digits.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// A compact JSON answer without CORS or request-id headers.
net::ServerResponse plain_json(std::uint16_t status, std::string body) {
  net::ServerResponse response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

net::ServerResponse pairing_error(std::uint16_t status, std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  return plain_json(status, body.dump());
}

net::ServerResponse session_status(bool protected_host, bool paired, bool remote) {
  nlohmann::ordered_json body;
  body["cloudflareAccessProtected"] = protected_host;
  body["paired"] = paired;
  body["remote"] = remote;
  return plain_json(200, body.dump());
}

}  // namespace

std::string pairing_client_key(const net::HttpHeaders& headers) {
  auto value = headers.get("cf-connecting-ip");
  // The fallback applies when the first header is absent, not when it is unusable: an unreadable
  // "cf-connecting-ip" gives "unknown" straight away. Clients without a usable key share that one
  // attempt count.
  if (!value) value = headers.get("x-forwarded-for");
  if (!value || !unicode::visible_ascii_or_tab(*value)) return "unknown";
  std::string_view first = *value;
  // Without a comma, find gives npos and the whole value is kept; "a , b" gives "a".
  first = unicode::trim_ascii(first.substr(0, first.find(',')));
  if (first.empty() || first.size() > kMaxClientKeyBytes) return "unknown";
  return std::string(first);
}

bool pairing_tokens_match(std::string_view submitted, std::string_view stored) {
  const std::string_view a = unicode::trim(submitted);
  const std::string_view b = unicode::trim(stored);
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, so the loop runs over the full length wherever the first
  // mismatch lies. For example 'a' ^ 'c' is 2, and later equal bytes cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string new_remote_session_id() { return uuid_hex(Uuid::new_v4()) + uuid_hex(Uuid::new_v4()); }

std::string remote_session_set_cookie(const std::string& session_id) {
  // Browsers accept a "__Host-" name only with Secure, Path=/ and no Domain, so these attributes
  // must stay. Max-Age is taken from the constant that the server-side check uses, so both sides
  // expire after the same span.
  return fmt::format("{}={}; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age={}", kRemoteSessionCookie,
                     session_id, kRemoteSessionLifetime.count());
}

std::string remote_session_clear_cookie() {
  // The attributes are repeated because the "__Host-" rules apply to the clearing cookie too;
  // Max-Age=0 makes the browser drop it.
  return fmt::format("{}=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0", kRemoteSessionCookie);
}

namespace {
bool window_open(const PairingAttempts& entry, SteadyInstant now) {
  // Whole seconds again: at 299.9 the window is open, at 300 it is closed. A start later than
  // `now` counts as age zero.
  const auto age = now > entry.window_start ? now - entry.window_start : SteadyInstant::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(age) < kPairingWindow;
}
}  // namespace

bool pairing_attempts_locked(WebServerState& state, const std::string& key, SteadyInstant now) {
  std::lock_guard lock(state.pairing_attempts_mutex);
  auto found = state.pairing_attempts.find(key);
  if (found == state.pairing_attempts.end()) return false;
  if (!window_open(found->second, now)) {
    state.pairing_attempts.erase(found);
    return false;
  }
  // With a limit of 5, the fifth failure locks the client and the next attempt is refused. The
  // window runs from the first failure and is not moved by later ones.
  return found->second.failures >= kPairingFailureLimit;
}

void record_pairing_failure(WebServerState& state, const std::string& key, SteadyInstant now) {
  std::lock_guard lock(state.pairing_attempts_mutex);
  // A new entry starts at zero because the increment below counts this failure; an existing entry
  // is left as it is.
  auto [entry, created] = state.pairing_attempts.try_emplace(key, PairingAttempts{0, now});
  if (window_open(entry->second, now)) {
    if (entry->second.failures < 255) ++entry->second.failures;
  } else {
    // The old window has closed, so this failure opens a new one and is its first.
    entry->second = PairingAttempts{1, now};
  }
}

void record_pairing_success(WebServerState& state, const std::string& key) {
  std::lock_guard lock(state.pairing_attempts_mutex);
  state.pairing_attempts.erase(key);
}

void store_remote_session(WebServerState& state, const std::string& session_id, SteadyInstant now) {
  std::lock_guard lock(state.remote_sessions_mutex);
  // Sweeping here removes sessions whose cookie never comes back, which the lookup in the gate
  // would not reach. An entry dated after `now` is kept.
  std::erase_if(state.remote_sessions, [now](const auto& entry) {
    return entry.second <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kRemoteSessionLifetime;
  });
  state.remote_sessions.insert_or_assign(session_id, now);
}

async::Task<net::ServerResponse> post_remote_session(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request) {
  auto body = json_body<RemotePairingRequest>(request);
  if (!body) co_return rejection_response(body.error());
  const auto live = state->remote_access_snapshot();
  if (!live) co_return pairing_error(404, "remote access disabled");
  if (!matches_remote_access(request.headers, live)) co_return pairing_error(403, "remote origin required");

  const std::string key = pairing_client_key(request.headers);
  // The limit is checked before the token, so a locked-out client gets 429 even with the right
  // token. That refusal is not recorded as a failure and does not prolong the lock.
  if (pairing_attempts_locked(*state, key, std::chrono::steady_clock::now()))
    co_return pairing_error(429, kTooManyAttempts);
  if (!pairing_tokens_match(body->pairing_token, live->pairing_token)) {
    record_pairing_failure(*state, key, std::chrono::steady_clock::now());
    co_return pairing_error(401, "配对口令不正确");
  }
  record_pairing_success(*state, key);

  const std::string id = new_remote_session_id();
  // The session is stored before the cookie goes out, so the browser's next request finds it.
  store_remote_session(*state, id, std::chrono::steady_clock::now());
  auto response = session_status(live->cloudflare_access_protected, true, true);
  response.headers.add("set-cookie", remote_session_set_cookie(id));
  co_return response;
}

async::Task<net::ServerResponse> get_remote_session(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request) {
  const auto live = state->remote_access_snapshot();
  // With remote access off, the caller is reported as paired and not remote, since the gate asks
  // no session of it.
  if (!live) co_return session_status(false, true, false);
  auto cookie = remote_session_cookie(request.headers);
  const bool paired = cookie && remote_session_is_valid(*state, *cookie);
  co_return session_status(live->cloudflare_access_protected, paired, true);
}

async::Task<net::ServerResponse> delete_remote_session(std::shared_ptr<WebServerState> state,
                                                       net::ServerRequest request) {
  // Without a cookie, or with an unknown id, nothing is erased and the answer is the same 204 with
  // the clearing cookie, so repeating the call is harmless.
  if (auto cookie = remote_session_cookie(request.headers)) {
    std::lock_guard lock(state->remote_sessions_mutex);
    state->remote_sessions.erase(*cookie);
  }
  net::ServerResponse response;
  response.status = 204;
  response.headers.add("set-cookie", remote_session_clear_cookie());
  co_return response;
}

}  // namespace tarvo::web_api
