#pragma once
// A connection to an HTTP or HTTPS peer at an address literal (TCP only: the TLS comes with the exchange
// that takes it), opened while the caller still prepares the
// request that will use it: the peer's handshake and its accepting run beside that work instead of after
// it. The exchange started within a ConnectionAheadScope takes it when curl connects to exactly that
// address and the connection is already made; otherwise curl connects as always and this one is closed.
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo::net {

class ConnectionAhead {
 public:
  // Starts connecting to `url`'s host and port: only an http URL whose host is an IPv4 or IPv6 literal
  // (no name to resolve on the caller's thread, no TLS to set up); none otherwise or when the connect
  // fails at once.
  static std::shared_ptr<ConnectionAhead> start(std::string_view url);
  // Like start(), but the connect waits for connect(): a caller that has other work to hand on first
  // (a connection to give to another thread) starts it once that is done; an https URL gives one too (its
  // TLS is the exchange's, get_on_connection_ahead). An http or https URL whose host is a name gives one with no connection (named()): the exchange that takes it resolves and connects itself,
  // off the caller's thread.
  static std::shared_ptr<ConnectionAhead> prepare(std::string_view url);
  // prepare() and connect() in one: a connection for an http or https URL, named or not; none for any other.
  static std::shared_ptr<ConnectionAhead> open(std::string_view url);
  // Whether the URL's host is a name, left for the exchange to resolve and connect to.
  bool named() const { return named_; }
  // Whether the connection is a plain one kept from an earlier answer (made already; the peer may have
  // closed it since, which the exchange finds when it asks).
  bool kept() const;
  // Starts the connect, once; later calls do nothing. Any thread, beside take_if_made_to() on another.
  void connect();
  ~ConnectionAhead();
  ConnectionAhead(const ConnectionAhead&) = delete;
  ConnectionAhead& operator=(const ConnectionAhead&) = delete;

  // The descriptor, no longer closed here, when the connection is made to `address` without error; -1
  // otherwise, a connect not started yet included (the connection is then closed at once).
  int take_if_made_to(const sockaddr* address, socklen_t length);
  // The descriptor, no longer closed here, once its connect started (made, or still under way: the
  // caller waits for it to be writable); -1 otherwise (a connect not started is then closed at once).
  int take_started();

 private:
  ConnectionAhead(int fd, const sockaddr_storage& to, socklen_t length) : fd_(fd), to_(to), length_(length) {}
  ConnectionAhead() : named_(true) {}
  // The descriptor when `wanted` and the connection is made; otherwise -1, the connection closed. Under mutex_.
  int take_locked(bool wanted);
  // Closes `fd`, or keeps it again where it was kept.
  void let_go(int fd) const;
  std::mutex mutex_;  // connect() on one thread, take_if_made_to() on another
  int fd_ = -1;
  bool connecting_ = false;
  const sockaddr_storage to_{};  // where it connects, fixed when prepared
  const socklen_t length_ = 0;
  const bool named_ = false;
  std::string origin_;  // a kept connection's key among the idle ones; empty for one made here
};

namespace detail {
// Set while an exchange is opened within a ConnectionAheadScope (HttpClient reads it as it prepares).
extern thread_local std::shared_ptr<ConnectionAhead>* t_connection_ahead;
}  // namespace detail

// The exchanges opened on this thread within its scope may take `ahead` as their connection.
class ConnectionAheadScope {
 public:
  explicit ConnectionAheadScope(std::shared_ptr<ConnectionAhead>& ahead) : was_(detail::t_connection_ahead) {
    detail::t_connection_ahead = &ahead;
  }
  ~ConnectionAheadScope() { detail::t_connection_ahead = was_; }
  ConnectionAheadScope(const ConnectionAheadScope&) = delete;
  ConnectionAheadScope& operator=(const ConnectionAheadScope&) = delete;

 private:
  std::shared_ptr<ConnectionAhead>* was_;
};

}  // namespace tarvo::net
