#pragma once
// with_timeout: runs an awaitable against a deadline. On time it gives the awaitable's value (a Result is
// passed through, not nested); late, the awaitable is aborted and the answer is an Error whose message is
// kTimedOutText. Exceptions of the awaitable propagate.
//
//   Result<Response> r = co_await with_timeout(client.get(url), 10s);
//   if (!r && is_timeout(r.error())) ...
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/async/clock.h"
#include "common/async/select.h"
#include "common/result.h"

namespace tarvo::async {

inline Error timeout_error() { return Error(kTimedOutText); }
inline bool is_timeout(const Error& e) { return e.message() == kTimedOutText; }

namespace detail {
template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <class T>
struct TimeoutResult<tl::expected<T, Error>> {
  using type = Result<T>;
};
template <class T>
struct TimeoutResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

template <class T>
using TimeoutResult = typename detail::TimeoutResult<T>::type;

template <class T>
Task<TimeoutResult<T>> with_timeout(Task<T> op, Duration limit, Clock& clock = system_clock()) {
  // Our own select rather than Asio's || operator: its parallel group can touch the losing timer's
  // state after that branch ended on another I/O thread. Biased, so an operation that finished
  // together with the timer keeps its result.
  auto which = co_await select_biased(std::move(op), clock.sleep_for(limit));
  if (which.index() == 1) co_return fail(timeout_error());
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<T>{};
  } else {
    co_return std::move(std::get<0>(which));
  }
}

}  // namespace tarvo::async
