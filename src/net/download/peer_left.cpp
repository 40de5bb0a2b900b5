#include "net/download/peer_left.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"

namespace tarvo::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kWatchTuple = asio::as_tuple(asio::use_awaitable_t<async::Executor>{});
// How often a peer with unread bytes is looked at: well within the second a left page may keep its answer.
constexpr auto kHangUpLook = 200ms;

enum class Seen { left, unread, nothing };

Seen look(int fd) {
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Seen::unread;
  if (n == 0) return Seen::left;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::nothing : Seen::left;
}

bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

async::Task<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

async::Task<void> until_peer_leaves(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kWatchTuple);
    if (co_await aborted()) co_return;
    // Cancelled by another wait's limit on the same socket: the watch goes on.
    if (ec == asio::error::operation_aborted) continue;
    if (ec) co_return;
    const Seen seen = look(fd);
    if (seen == Seen::left) co_return;
    if (seen == Seen::unread) break;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!hung_up(fd)) {
    timer.expires_after(kHangUpLook);
    (void)co_await timer.async_wait(kWatchTuple);
    if (co_await aborted()) co_return;
  }
}

}  // namespace tarvo::net
