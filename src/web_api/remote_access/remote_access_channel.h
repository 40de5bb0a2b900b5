#pragma once
// The remote-access channel: GET tells whether a quick tunnel runs, POST starts one (or keeps the running
// one) and installs the live remote-access state with the caller's pairing token, DELETE stops it. Only
// the local front end and browsers paired through the tunnel may call them.
#include <memory>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_headers.h"
#include "net/http_server.h"
#include "web_api/remote_access/quick_tunnel.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// The live state of a public origin and token: the origin checks of the start-up configuration, then a
// token of at least 20 bytes once trimmed (kept as given).
Result<RemoteAccessState> build_remote_access_state(std::string_view public_origin,
                                                    std::string_view pairing_token,
                                                    bool cloudflare_access_protected);

// A local request (allowed Origin, no Cloudflare header), or one through the tunnel with a valid session.
bool is_local_or_paired_request(const net::HttpHeaders& headers, WebServerState& state);

// Drops the quick tunnel's state (a configured fixed one stays) and every paired session.
void clear_quick_tunnel_remote_access(WebServerState& state);

async::Task<net::ServerResponse> get_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                            QuickTunnelSettings settings,
                                                            net::ServerRequest request);
async::Task<net::ServerResponse> post_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                             QuickTunnelSettings settings,
                                                             net::ServerRequest request);
async::Task<net::ServerResponse> delete_channels_remote_access(std::shared_ptr<WebServerState> state,
                                                               QuickTunnelSettings settings,
                                                               net::ServerRequest request);

}  // namespace tarvo::web_api
