#include "web_api/server_idle_release.h"

#include "common/async/idle_release.h"
#include "common/async/task.h"
#include "platform/memory.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

std::shared_ptr<async::IdleRelease> make_server_idle_release(std::shared_ptr<WebApiState> state) {
  auto idle = std::make_shared<async::IdleRelease>(async::IdleRelease::Options{.quiet_after = kServerIdleQuiet});
  idle->add_step([] { platform::return_free_memory(); });
  idle->add_step([] { platform::trim_working_set(); });
  // A run streams its answer over the event socket without a request: the release waits for its end.
  std::weak_ptr<WebApiState> weak = state;
  idle->set_busy_check([weak]() -> async::Task<bool> {
    auto held = weak.lock();
    if (!held || !run_slots(*held).run_book) co_return false;
    auto book = run_slots(*held).run_book;
    auto guard = co_await book->busy_mutex.lock();
    co_return !book->busy.empty();
  });
  return idle;
}

}  // namespace tarvo::web_api
