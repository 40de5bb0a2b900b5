#pragma once
// Waiting for a socket or descriptor to be ready, with a limit, without a task or an exception per wait:
// the relay's and the exchanges' waits on a peer that usually answers at once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "common/async/task.h"

namespace tarvo::net::detail {

// Waits until `io` (a socket or descriptor) is ready for `what`, `limit` at most (then timed_out).
template <typename Io, typename Duration>
async::Task<boost::system::error_code> wait_ready(Io& io, typename Io::wait_type what, Duration limit) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto waiting = std::make_shared<bool>(true);
  auto expired = std::make_shared<bool>(false);
  timer.async_wait(asio::bind_executor(ex, [&io, waiting, expired](const boost::system::error_code& ec) {
    if (ec || !*waiting) return;
    *expired = true;
    io.cancel();
  }));
  auto [ec] = co_await io.async_wait(what, asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
  *waiting = false;
  timer.cancel();
  if (*expired) co_return asio::error::timed_out;
  co_return ec;
}

}  // namespace tarvo::net::detail
