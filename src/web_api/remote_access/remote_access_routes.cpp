/*
 * Fills the router's remote-access slots and leaves alone the ones a caller has already set. The
 * channel handlers capture a copy of the tunnel settings and the guard captures the shared
 * verifier, so the installed hooks do not depend on the options object afterwards. The defaults
 * come from the environment, and with_remote_access_routes builds them just when a slot is empty.
 */
#include "web_api/remote_access/remote_access_routes.h"

#include "common/async/task.h"
#include "web_api/remote_access/remote_access_assertion.h"
#include "web_api/remote_access/remote_access_channel.h"
#include "web_api/remote_access/remote_access_gate.h"
#include "web_api/remote_access/remote_pairing.h"

namespace tarvo::web_api {

RemoteAccessOptions default_remote_access_options() {
  RemoteAccessOptions options;
  options.tunnel = default_quick_tunnel_settings();
  options.assertions = std::make_shared<AccessAssertionVerifier>(access_assertion_settings_from_env());
  return options;
}

void install_remote_access_routes(WebRouterHooks& hooks, RemoteAccessOptions options) {
  using Handler = WebRouterHooks::StateHandler;
  // Each slot is tested on its own, so a caller can replace one handler and still get the rest.
  if (!hooks.get_remote_session) hooks.get_remote_session = Handler(get_remote_session);
  if (!hooks.post_remote_session) hooks.post_remote_session = Handler(post_remote_session);
  if (!hooks.delete_remote_session) hooks.delete_remote_session = Handler(delete_remote_session);
  const QuickTunnelSettings tunnel = options.tunnel;
  if (!hooks.get_channels_remote_access)
    hooks.get_channels_remote_access = [tunnel](std::shared_ptr<WebServerState> state,
                                                net::ServerRequest request) {
      return get_channels_remote_access(std::move(state), tunnel, std::move(request));
    };
  if (!hooks.post_channels_remote_access)
    hooks.post_channels_remote_access = [tunnel](std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request) {
      return post_channels_remote_access(std::move(state), tunnel, std::move(request));
    };
  if (!hooks.delete_channels_remote_access)
    hooks.delete_channels_remote_access = [tunnel](std::shared_ptr<WebServerState> state,
                                                   net::ServerRequest request) {
      return delete_channels_remote_access(std::move(state), tunnel, std::move(request));
    };
  if (!hooks.remote_access_guard) {
    // The lambda runs once per guarded request, so it hands out a copy of the pointer and keeps
    // its own; moving it would leave later requests without a verifier.
    auto assertions = options.assertions;
    hooks.remote_access_guard = [assertions](std::shared_ptr<WebServerState> state,
                                             net::ServerRequest request, net::RouteNext next) {
      return remote_access_guard(std::move(state), assertions, std::move(request), std::move(next));
    };
  }
}

WebRouterHooks with_remote_access_routes(const WebRouterHooks& hooks) {
  WebRouterHooks filled = hooks;
  // This test names the same seven slots that install_remote_access_routes fills. A new slot has
  // to be added in both places, or it stays empty when the others are set.
  if (!filled.get_remote_session || !filled.post_remote_session || !filled.delete_remote_session ||
      !filled.get_channels_remote_access || !filled.post_channels_remote_access ||
      !filled.delete_channels_remote_access || !filled.remote_access_guard)
    install_remote_access_routes(filled, default_remote_access_options());
  return filled;
}

}  // namespace tarvo::web_api
