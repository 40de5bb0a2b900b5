// Runtime::stop() called from the runtime's own handler or blocking work leaves no thread running past
// the runtime: the destructor joins the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/async/runtime.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);  // the states polled here have no change signal; bounded by the count
  }
  return pred();
}

TEST(CallbackErrors, RuntimeStoppedFromItsOwnThreadsLeavesNoThreadBehind) {
  const std::size_t before = thread_count();
  for (bool from_blocking : {false, true}) {
    SCOPED_TRACE(from_blocking ? "from blocking work" : "from an I/O handler");
    {
      std::optional<Runtime> rt(std::in_place, Runtime::Options{2, 2});
      rt->start();
      std::atomic<bool> returned{false};
      auto stop_here = [&] {
        rt->stop();
        returned = true;
      };
      if (from_blocking) {
        rt->post_blocking(stop_here);
      } else {
        asio::post(rt->io_context(), stop_here);
      }
      ASSERT_TRUE(eventually([&] { return returned.load(); })) << "stop() on an own thread must not wait for it";
      EXPECT_FALSE(rt->running());
      rt.reset();  // joins the thread that called stop()
    }
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }))
        << thread_count() << " threads, " << before << " before";
  }
}

}  // namespace
}  // namespace tarvo::async
