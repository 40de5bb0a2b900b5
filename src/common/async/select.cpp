/*
 * Runs the branches of one select on a strand, records how each ended and wakes the waiting caller
 * after the last. launch_select starts them, the first completion cancels the others, and
 * await_select holds the caller until `remaining` is zero. The group's mutex guards the results
 * and the `done` waiter, because await_select touches them from outside the strand.
 */
#include "common/async/select.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/task.h"

namespace tarvo::async::detail {

std::vector<std::size_t> random_order(std::size_t n) {
  // One generator per thread, seeded on that thread's first call, so concurrent selects need no
  // lock here.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

SelectGroup::SelectGroup(Executor ex, std::size_t n)
    : strand(asio::make_strand(std::move(ex))), signals(n), errors(n), remaining(n), done(make_waiter()) {}

void launch_select(const std::shared_ptr<SelectGroup>& group, std::vector<Task<void>> branches) {
  // Spawned from inside the strand, each branch runs to its first suspension before the next starts, so
  // no branch can be cancelled before it began (Asio's co_spawn does not survive that).
  auto shared = std::make_shared<std::vector<Task<void>>>(std::move(branches));
  asio::dispatch(group->strand, [group, shared] {
    auto& branches = *shared;
    for (std::size_t pos = 0; pos < branches.size(); ++pos) {
      asio::co_spawn(
          group->strand, std::move(branches[pos]),
          asio::bind_cancellation_slot(group->signals[pos].slot(), [group, pos](std::exception_ptr e) {
            // Runs on the strand, like the branches themselves.
            bool first = false;
            // Copied under the lock and woken after it: await_select may replace group->done with
            // a fresh waiter.
            WaiterPtr done;
            {
              std::lock_guard lock(group->mutex);
              group->errors[pos] = e;
              if (!group->first) {
                group->first = pos;
                first = true;
              }
              if (--group->remaining == 0) done = group->done;
            }
            // Only the first completion cancels. If branch 1 of three ends first, signals 0 and 2
            // are emitted; their own completions then find `first` set and merely count down.
            if (first) {
              for (std::size_t i = 0; i < group->signals.size(); ++i) {
                if (i != pos) group->signals[i].emit(asio::cancellation_type::all);
              }
            }
            if (done) done->wake();
          }));
    }
  });
}

void abort_select(const std::shared_ptr<SelectGroup>& group) {
  asio::dispatch(group->strand, [group] {
    for (auto& s : group->signals) s.emit(asio::cancellation_type::all);
  });
}

Task<void> await_select(std::shared_ptr<SelectGroup> group) {
  boost::system::error_code ec;
  co_await group->done->async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>{}, ec));
  if (!ec) co_return;
  // Aborted: the branches may use the caller's data, so they must end before we leave.
  abort_select(group);
  // Counting and swapping the waiter share one lock, so the last branch either leaves zero for
  // this check or wakes `rest`. A further abort just makes another round.
  for (;;) {
    auto rest = make_waiter();
    {
      std::lock_guard lock(group->mutex);
      if (group->remaining == 0) break;
      group->done = rest;
    }
    // The abort stays recorded in this coroutine, and its next co_await would throw at once;
    // clearing it lets the wait below suspend.
    co_await asio::this_coro::reset_cancellation_state();
    co_await rest->async_wait(asio::redirect_error(asio::use_awaitable_t<Executor>{}, ec));
  }
  throw_aborted();
}

// `e` must not be null, as rethrowing a null exception_ptr is undefined; select_impl tests that
// first.
bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvo::async::detail
