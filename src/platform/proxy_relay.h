#pragma once
// The filtering relay between a confined command and a proxy on this machine's loopback that this program
// is set to use. The command's network reaches the proxy's port only through it: it reads each proxy
// request (CONNECT host:port, or a request for an absolute URL), resolves the host and refuses every
// destination on this machine (loopback, unspecified and link-local addresses, and the addresses of its
// own interfaces) with a clear answer; the rest goes to the proxy unchanged.
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace tarvo::platform {

inline constexpr std::string_view kProxyRelayName = "tarvo-proxy-relay";

// Why `address` is a destination on this machine ("loopback", "unspecified", "link-local", "this
// machine's own address"), or empty when it lies elsewhere.
std::string refused_destination_kind(const sockaddr* address);

// The relay program: each argument "FD=HOST:PORT" names a listening socket it inherited and the proxy its
// connections go to. Serves until it is killed; answers an exit code for bad arguments.
int run_proxy_relay(int argc, char** argv);

}  // namespace tarvo::platform
