#pragma once
// run_blocking: runs a blocking function on the runtime's blocking pool and resumes the caller with its
// result. Failures come back as values: an exception becomes an Error, a token cancelled before the work
// started gives kCancelledText. If the awaiting coroutine is aborted, it resumes at once; the function
// still runs to its end and its result is dropped (pass a CancelToken to let it stop early).
//
//   Result<std::string> text = co_await run_blocking([&] { return read_file(path); });
//   Status s = co_await run_blocking([](const CancelToken& t) { return pack(t); }, token);
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/waiter.h"
#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::async {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, Error>> : std::true_type {
  using Value = T;
};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

template <class F>
decltype(auto) invoke_blocking(F& fn, const CancelToken& token) {
  if constexpr (std::is_invocable_v<F&, const CancelToken&>) {
    return fn(token);
  } else {
    return fn();
  }
}

template <class F>
using BlockingReturn = decltype(invoke_blocking(std::declval<F&>(), std::declval<const CancelToken&>()));

template <class F, class R = BlockingReturn<F>>
struct BlockingResultOf {
  using type = Result<R>;
};
template <class F, class T>
struct BlockingResultOf<F, tl::expected<T, Error>> {
  using type = Result<T>;
};
template <class F, class T>
struct BlockingResultOf<F, Result<T>> {
  using type = Result<T>;
};

Error blocking_exception_error(std::exception_ptr e);

}  // namespace detail

template <class F>
using BlockingResult = typename detail::BlockingResultOf<std::decay_t<F>>::type;

template <class F>
concept BlockingFunction = std::is_invocable_v<F&> || std::is_invocable_v<F&, const CancelToken&>;

template <BlockingFunction F>
Task<BlockingResult<F>> run_blocking(Runtime& runtime, F fn, CancelToken token = {}) {
  using R = BlockingResult<F>;
  struct Shared {
    std::mutex mutex;
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  auto waiter = detail::make_waiter();
  runtime.post_blocking([shared, waiter, fn = std::move(fn), token]() mutable {
    std::optional<R> out;
    if (token.is_cancelled()) {
      out.emplace(fail(kCancelledText));
    } else {
      try {
        using Raw = detail::BlockingReturn<F>;
        if constexpr (std::is_void_v<Raw>) {
          detail::invoke_blocking(fn, token);
          out.emplace();
        } else {
          out.emplace(detail::invoke_blocking(fn, token));
        }
      } catch (...) {
        out.emplace(fail(detail::blocking_exception_error(std::current_exception())));
      }
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(out);
    }
    waiter->wake();
  });
  auto ec = co_await waiter->wait();
  if (ec) throw_aborted();
  std::lock_guard lock(shared->mutex);
  co_return std::move(*shared->result);
}

template <BlockingFunction F>
Task<BlockingResult<F>> run_blocking(F fn, CancelToken token = {}) {
  return run_blocking(Runtime::current(), std::move(fn), std::move(token));
}

}  // namespace tarvo::async
