#pragma once
// The coroutine vocabulary without the coroutine machinery: enough for a header that declares functions
// returning Task<T>, holds a Task-returning std::function or passes an Executor by name. Defining,
// calling or awaiting a task needs the full types of common/async/task.h.
#include <chrono>

#if defined(BOOST_ASIO_USE_TS_EXECUTOR_AS_DEFAULT)
// There any_io_executor is a typedef of asio::executor, which cannot be forward-declared.
#include <boost/asio/any_io_executor.hpp>
#endif

namespace boost::asio {
#if !defined(BOOST_ASIO_USE_TS_EXECUTOR_AS_DEFAULT)
class any_io_executor;
#endif
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tarvo::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T, asio::any_io_executor>;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// Texts of the outcomes the facilities report as values.
inline constexpr const char* kTimedOutText = "operation timed out";
inline constexpr const char* kCancelledText = "operation cancelled";
inline constexpr const char* kChannelClosedText = "channel closed";

// Thrown into a coroutine whose wait was aborted through Asio cancellation.
[[noreturn]] void throw_aborted();

}  // namespace tarvo::async
