#pragma once
// The remote-access handlers and the gate bound into the outer router's slots: pairing, the channel and
// the middleware, sharing one set of tunnel settings and one Access assertion verifier.
#include <memory>

#include "web_api/remote_access/quick_tunnel.h"
#include "web_api/http/web_router.h"

namespace tarvo::web_api {

class AccessAssertionVerifier;

struct RemoteAccessOptions {
  QuickTunnelSettings tunnel;
  // Verifies the assertions of a protected public host; none refuses them all.
  std::shared_ptr<AccessAssertionVerifier> assertions;
};

// The tunnel settings and the verifier as the environment gives them.
RemoteAccessOptions default_remote_access_options();

// Fills every remote-access slot that is still empty.
void install_remote_access_routes(WebRouterHooks& hooks, RemoteAccessOptions options);
// The hooks with the empty remote-access slots filled from the environment.
WebRouterHooks with_remote_access_routes(const WebRouterHooks& hooks);

}  // namespace tarvo::web_api
