#pragma once
// Connections left idle after an answer read to its end, per origin, as curl keeps its own: the next
// exchange there skips the connect (and, over TLS, the handshake), and the peer skips accepting one. Each
// is looked at before it is taken again; a pool holds a few per origin for a minute at most.
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

namespace tarvo::net {

struct IdleConnection {
  int fd = -1;
  SSL* ssl = nullptr;  // its TLS session; none on a plain connection
  std::chrono::steady_clock::time_point since;
};

// `host` (brackets of an IPv6 literal left off) and `port` as an origin's key ends.
std::string host_and_port(std::string host, const std::string& port);
// The pool's key for a plain connection to `host` and `port`.
std::string plain_origin(const std::string& host, const std::string& port);
// Keeps `kept` for `origin`'s next exchange; the oldest of a full origin is closed for it.
void keep_idle_connection(const std::string& origin, IdleConnection kept);
// An idle connection to `origin` that is still open and quiet (anything readable on it, the peer's close
// included, means it cannot carry a request) and not kept past the limit; none otherwise.
std::optional<IdleConnection> take_idle_connection(const std::string& origin);
// Closes a connection that was kept, its TLS session let go without a write.
void close_idle_connection(IdleConnection kept);

}  // namespace tarvo::net
