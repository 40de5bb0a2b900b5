/*
 * Checks how preview work queues for a limited number of permits: a release lets the next waiter
 * in, and closing the pool refuses waiters and newcomers alike. Both tests hold the only permit
 * while a second request waits on the runtime.
 */
#include "documents/preview_permits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "support/wait.h"

namespace tarvo::documents {
namespace {

TEST(PreviewPermits, OnePermitAtATimeAndClosingRefusesTheWaiters) {
  async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  auto pool = std::make_shared<PreviewPermitPool>(1);
  auto first = async::block_on(rt.executor(), acquire_preview_permit(pool, kConverterUnavailable));
  ASSERT_TRUE(first);

  auto second = boost::asio::co_spawn(rt.executor(), acquire_preview_permit(pool, kConverterUnavailable),
                                      boost::asio::use_future);
  // The second request has to be queued before the pool closes. Otherwise it might arrive
  // afterwards and test the same path as the request below.
  ASSERT_TRUE(test::wait_until([&] { return pool->semaphore().waiting() == 1; }));
  pool->close();
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Preview converter is unavailable");

  // The error text follows the constant passed by the caller, not the pool.
  auto later = async::block_on(rt.executor(), acquire_preview_permit(pool, kParserUnavailable));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Spreadsheet preview parser is unavailable");
  // A permit granted before the close can still be given back after it.
  first->release();
}

TEST(PreviewPermits, ADroppedPermitLetsTheNextWaiterIn) {
  async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  auto pool = std::make_shared<PreviewPermitPool>(1);
  auto first = async::block_on(rt.executor(), acquire_preview_permit(pool, kConverterUnavailable));
  ASSERT_TRUE(first);
  auto second = boost::asio::co_spawn(rt.executor(), acquire_preview_permit(pool, kConverterUnavailable),
                                      boost::asio::use_future);
  ASSERT_TRUE(test::wait_until([&] { return pool->semaphore().waiting() == 1; }));
  first->release();
  auto granted = second.get();
  ASSERT_TRUE(granted);
  // The released permit went to the waiter, so none is left over.
  EXPECT_EQ(pool->semaphore().available(), 0u);
}

}  // namespace
}  // namespace tarvo::documents
