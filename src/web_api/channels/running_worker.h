#pragma once
// How every channel's stop takes its running worker out: the generation moved on first, so that the
// reports of the stopped run are dropped from then on, then the worker taken out of its slot under the
// slot's lock, which is held for nothing else. What the stop then ends (token, connector, tasks) is the
// platform's.
#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/async/async_mutex.h"
#include "common/async/task.h"

namespace tarvo::web_api {

// The worker that ran, its slot left empty; none when nothing ran.
template <class Worker>
async::Task<std::optional<Worker>> take_running_worker(std::atomic<std::uint64_t>& generation,
                                                       async::AsyncMutex& mutex,
                                                       std::optional<Worker>& slot) {
  generation.fetch_add(1);
  auto guard = co_await mutex.lock();
  co_return std::exchange(slot, std::nullopt);
}

}  // namespace tarvo::web_api
