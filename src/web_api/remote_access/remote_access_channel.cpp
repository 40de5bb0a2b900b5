#include "web_api/remote_access/remote_access_channel.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/secret_values.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/remote_access/remote_access_config.h"
#include "web_api/remote_access/remote_access_gate.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinTokenBytes = 20;

struct StartQuickTunnelRequest {
  std::string pairing_token;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("StartQuickTunnelRequest",
                         field("pairingToken", &StartQuickTunnelRequest::pairing_token));
  }
};

net::ServerResponse status_response(const WebServerState& state, const net::HttpHeaders& headers,
                                    bool running, const std::optional<std::string>& public_url,
                                    const std::optional<std::string>& token, bool available) {
  nlohmann::ordered_json body;
  body["mode"] = "quickTunnel";
  body["running"] = running;
  body["publicUrl"] = public_url ? nlohmann::ordered_json(*public_url) : nlohmann::ordered_json();
  if (token) body["pairingToken"] = *token;
  body["cloudflaredAvailable"] = available;
  net::ServerResponse response;
  response.status = 200;
  response.headers.set("content-type", "application/json");
  response.body = body.dump();
  add_cors_headers(response, state, headers);
  return response;
}

net::ServerResponse refusal(std::uint16_t status, const WebServerState& state,
                            const net::HttpHeaders& headers, std::string message) {
  return error_message_response(status, state, headers, std::move(message));
}

void empty_sessions(WebServerState& state) {
  std::lock_guard lock(state.remote_sessions_mutex);
  state.remote_sessions.clear();
}

}  // namespace

Result<RemoteAccessState> build_remote_access_state(std::string_view public_origin,
                                                    std::string_view pairing_token,
                                                    bool cloudflare_access_protected) {
  auto state = validate_remote_access_origin(public_origin);
  if (!state) return state;
  if (unicode::trim(pairing_token).size() < kMinTokenBytes)
    return fail("TARVO_REMOTE_PAIRING_TOKEN must contain at least 20 characters");
  state->pairing_token = std::string(pairing_token);
  logging::redact::remember_secret(pairing_token);
  state->cloudflare_access_protected = cloudflare_access_protected;
  return state;
}

bool is_local_or_paired_request(const net::HttpHeaders& headers, WebServerState& state) {
  if (is_allowed_origin(headers, state) && !has_cloudflare_headers(headers)) return true;
  if (!is_remote_request(headers, state)) return false;
  auto cookie = remote_session_cookie(headers);
  return cookie && remote_session_is_valid(state, *cookie);
}

void clear_quick_tunnel_remote_access(WebServerState& state) {
  if (!state.config.remote_access) {
    std::unique_lock lock(state.remote_access_mutex);
    state.remote_access.reset();
  }
  empty_sessions(state);
}

async::Task<net::ServerResponse> get_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                            QuickTunnelSettings settings,
                                                            net::ServerRequest request) {
  if (!is_local_or_paired_request(request.headers, *state))
    co_return refusal(403, *state, request.headers, "loopback access required");
  bool running = false;
  std::optional<std::string> public_url;
  bool available = false;
  {
    auto held = co_await state->quick_tunnel_mutex.lock();
    if (state->quick_tunnel) {
      auto exited = quick_tunnel_exited(*state->quick_tunnel);
      if (exited && *exited) {
        std::optional<QuickTunnel> ended = std::move(state->quick_tunnel);
        state->quick_tunnel.reset();
        state->remote_access_starting.store(false);
        auto drop = [ended = std::make_shared<std::optional<QuickTunnel>>(std::move(ended))]() mutable {
          ended.reset();
        };
        (void)co_await async::run_blocking(std::move(drop));
      } else {
        running = true;
        public_url = state->quick_tunnel->public_origin;
      }
    }
    available = (co_await find_cloudflared(state, settings)).has_value();
  }
  std::optional<std::string> token;
  if (running) {
    if (auto live = state->remote_access_snapshot()) token = live->pairing_token;
  } else {
    clear_quick_tunnel_remote_access(*state);
  }
  co_return status_response(*state, request.headers, running, public_url, token, available);
}

async::Task<net::ServerResponse> post_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                             QuickTunnelSettings settings,
                                                             net::ServerRequest request) {
  auto body = json_body<StartQuickTunnelRequest>(request);
  if (!body) co_return rejection_response(body.error());
  if (!is_local_or_paired_request(request.headers, *state))
    co_return refusal(403, *state, request.headers, "loopback access required");
  if (unicode::trim(body->pairing_token).size() < kMinTokenBytes)
    co_return refusal(400, *state, request.headers, "配对口令至少需要 20 个字符");
  if (state->config.remote_access)
    co_return refusal(409, *state, request.headers, "固定域名远程访问已由启动配置启用，不能同时开启临时隧道");
  if (!state->web_root)
    co_return refusal(409, *state, request.headers,
                      "当前开发实例未配置远程 Web 资源；请设置 TARVO_WEB_ROOT=dist 后重启 App");
  const fs::path index = *state->web_root / "index.html";
  auto check_index = [index] {
    std::error_code ec;
    return fs::is_regular_file(fs::status(index, ec));
  };
  auto built = co_await async::run_blocking(std::move(check_index));
  if (!built || !*built)
    co_return refusal(409, *state, request.headers,
                      "远程 Web 资源尚未构建；请先构建前端（npm run build）后再开启远程访问");

  const std::string local_url = "http://" + state->config.bound_addr;
  Result<std::string> outcome = fail(std::string());
  {
    auto held = co_await state->quick_tunnel_mutex.lock();
    bool keep = false;
    if (state->quick_tunnel) {
      auto exited = quick_tunnel_exited(*state->quick_tunnel);
      if (!exited) {
        outcome = fail(exited.error().message());
        keep = true;
      } else if (!*exited) {
        outcome = state->quick_tunnel->public_origin;
        keep = true;
      } else {
        // Ended by itself: dropped; the flag stays set for the launch that follows.
        auto ended = std::make_shared<std::optional<QuickTunnel>>(std::move(state->quick_tunnel));
        state->quick_tunnel.reset();
        auto drop = [ended]() mutable { ended->reset(); };
        (void)co_await async::run_blocking(std::move(drop));
      }
    }
    if (!keep) {
      auto program = co_await ensure_cloudflared(state, settings);
      if (!program) {
        outcome = fail(program.error().message());
      } else {
        outcome = co_await launch_quick_tunnel(state, settings, *program, local_url);
      }
    }
  }
  if (!outcome)
    co_return error_response(502, *state, request.headers, ApiErrorBody{outcome.error().message(), {}, {}, {}});

  auto live = build_remote_access_state(*outcome, body->pairing_token, false);
  if (!live) {
    co_await stop_quick_tunnel(state, settings);
    co_return error_response(500, *state, request.headers, ApiErrorBody{live.error().message(), {}, {}, {}});
  }
  {
    std::unique_lock lock(state->remote_access_mutex);
    state->remote_access = *live;
  }
  empty_sessions(*state);
  co_return status_response(*state, request.headers, true, *outcome, body->pairing_token, true);
}

async::Task<net::ServerResponse> delete_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                               QuickTunnelSettings settings,
                                                               net::ServerRequest request) {
  if (!is_local_or_paired_request(request.headers, *state))
    co_return refusal(403, *state, request.headers, "loopback access required");
  clear_quick_tunnel_remote_access(*state);
  co_await stop_quick_tunnel(state, settings);
  co_return cors_status_response(204, *state, request.headers, {});
}

}  // namespace tarvo::web_api
