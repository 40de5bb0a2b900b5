#pragma once
// The coroutine vocabulary shared by every asynchronous facility: Task<T> is an Asio awaitable on the
// runtime's type-erased executor. Aborting a task (cancellation through Asio) surfaces as a thrown
// boost::system::system_error with operation_aborted; ordinary outcomes (timeout, closed, token cancelled)
// are values. Headers that only name these types include common/async/task_fwd.h.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/task_fwd.h"
