#pragma once
// block_on: runs a coroutine on an executor and blocks the calling thread until it ends, giving its value
// or rethrowing its exception. For program entry points and tests; never call it from an I/O thread of
// the same runtime (it would wait for itself).
//
//   auto value = block_on(runtime.executor(), compute());
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"

namespace tarvo::async {

template <class T>
T block_on(Executor ex, Task<T> task) {
  return asio::co_spawn(std::move(ex), std::move(task), asio::use_future).get();
}

}  // namespace tarvo::async
