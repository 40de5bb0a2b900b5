/*
 * Parks connections between exchanges in one process-wide map, keyed by origin and guarded by one
 * mutex. Each origin's list runs from oldest to newest: keeping appends at the back, taking pops
 * from the back, so the most recently used connection is tried first. Both gather what must be
 * closed while they hold the lock and close it after letting go, so other threads don't wait on
 * that.
 */
#include "net/download/idle_connections.h"

#include <poll.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace tarvo::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdlePerOrigin = 4;
constexpr std::chrono::seconds kIdleLimit{60};

struct IdlePool {
  std::mutex mutex;
  std::map<std::string, std::vector<IdleConnection>> idle;
};

IdlePool& idle_pool() {
  static IdlePool* pool = new IdlePool();  // never destroyed: an exchange may end while the program exits
  return *pool;
}

}  // namespace

std::string host_and_port(std::string host, const std::string& port) {
  // An IPv6 literal loses its brackets: "[::1]" with port "80" gives "::1:80". A bare "[]" stays
  // as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host + ":" + port;
}

std::string plain_origin(const std::string& host, const std::string& port) {
  return "http\n" + host_and_port(host, port);  // never a TLS origin's key, which starts with its trust settings
}

void close_idle_connection(IdleConnection kept) {
  if (kept.ssl != nullptr) {
    // Told shut down without a write: OpenSSL would otherwise take the session for a bad one.
    SSL_set_shutdown(kept.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(kept.ssl);
  }
  ::close(kept.fd);
}

void keep_idle_connection(const std::string& origin, IdleConnection kept) {
  kept.since = Clock::now();
  auto& pool = idle_pool();
  std::optional<IdleConnection> dropped;
  {
    std::lock_guard lock(pool.mutex);
    auto& list = pool.idle[origin];
    // At four kept, the front one makes room for the fifth.
    if (list.size() >= kIdlePerOrigin) {
      dropped = list.front();
      list.erase(list.begin());
    }
    list.push_back(kept);
  }
  if (dropped) close_idle_connection(*dropped);
}

std::optional<IdleConnection> take_idle_connection(const std::string& origin) {
  auto& pool = idle_pool();
  std::vector<IdleConnection> dropped;
  std::optional<IdleConnection> out;
  {
    std::lock_guard lock(pool.mutex);
    const auto it = pool.idle.find(origin);
    if (it == pool.idle.end()) return std::nullopt;
    auto& list = it->second;
    while (!list.empty() && !out) {
      IdleConnection kept = list.back();
      list.pop_back();
      pollfd p{kept.fd, POLLIN, 0};
      // The zero timeout keeps this from blocking under the lock. Only a result of 0 counts as
      // quiet: readable bytes, a hang-up and a failed poll all drop the connection.
      const bool quiet = ::poll(&p, 1, 0) == 0;
      if (quiet && Clock::now() - kept.since < kIdleLimit)
        out = kept;
      else
        dropped.push_back(kept);
    }
    // An origin with nothing left gives up its map entry.
    if (list.empty()) pool.idle.erase(it);
  }
  for (auto& kept : dropped) close_idle_connection(kept);
  return out;
}

}  // namespace tarvo::net
