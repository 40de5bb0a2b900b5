#pragma once
// The coroutine vocabulary shared by every asynchronous facility: Task<T> is an Asio awaitable on the
// runtime's type-erased executor. Aborting a task (cancellation through Asio) surfaces as a thrown
// boost::system::system_error with operation_aborted; ordinary outcomes (timeout, closed, token cancelled)
// are values.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
