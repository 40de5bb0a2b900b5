// The storage, path and process helpers report a call made on an I/O thread (builds with assertions,
// the test build among them), and stay quiet on the blocking pool.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "platform/files.h"
#include "platform/process.h"
#include "storage/fs_atomic.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;

#if defined(NDEBUG)
TEST(IoThreadGuard, BlockingHelpersReportOnAnIoThreadOnly) { GTEST_SKIP() << "assertions are off in this build"; }
#else
TEST(IoThreadGuard, BlockingHelpersReportOnAnIoThreadOnly) {
  tarvo::testing::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> reports;
  async::Runtime::Options options;
  options.io_threads = 1;
  options.blocking_threads = 1;
  options.on_blocking_call = [&](const std::string& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  };
  async::Runtime rt(options);
  rt.start();

  struct Helper {
    const char* name;  // as the report names it
    std::function<void()> call;
  };
  const fs::path file = dir.path() / "f.txt";
  const fs::path tree = dir.path() / "tree";
  const std::vector<Helper> helpers = {
      {"storage::write_atomic", [&] { (void)write_atomic(file, "x"); }},
      {"platform::final_path", [&] { (void)platform::final_path(dir.path()); }},
      {"platform::remove_tree", [&] {
         fs::create_directories(tree / "a");
         (void)platform::remove_tree(tree);
       }},
      {"Command::output", [] { (void)platform::Command("true").output(); }},
      {"FileLock::acquire", [&] { (void)platform::FileLock::acquire(dir.path() / "lock", platform::FileLock::Kind::Exclusive, 0, 1); }},
  };
  auto taken = [&] {
    std::lock_guard lock(mutex);
    auto out = std::move(reports);
    reports.clear();
    return out;
  };
  for (const auto& helper : helpers) {
    SCOPED_TRACE(helper.name);
    auto on_io = [](std::function<void()> call) -> async::Task<bool> {
      call();
      co_return true;
    };
    ASSERT_TRUE(async::block_on(rt.executor(), on_io(helper.call)));
    auto seen = taken();
    ASSERT_FALSE(seen.empty()) << "the call on the I/O thread was not reported";
    EXPECT_NE(seen.front().find(std::string("blocking call on an I/O thread: ") + helper.name), std::string::npos)
        << seen.front();

    auto off_io = [](std::function<void()> call) -> async::Task<bool> {
      auto done = co_await async::run_blocking([call] { call(); });
      co_return done.has_value();
    };
    ASSERT_TRUE(async::block_on(rt.executor(), off_io(helper.call)));
    EXPECT_TRUE(taken().empty()) << "a call on the blocking pool was reported";
  }
  rt.stop();
}

// A runtime that names no report of its own still reports (the test programs' default fails the running
// test), so no fixture can leave the check off by building a plain runtime.
TEST(IoThreadGuard, ARuntimeWithoutItsOwnReportFailsTheRunningTest) {
  tarvo::testing::TempDir dir;
  async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  auto on_io = [folder = dir.path()]() -> async::Task<bool> {
    (void)platform::final_path(folder);  // one report (a write would add one for each of its syncs)
    co_return true;
  };
  auto call_on_io = [&] { (void)async::block_on(rt.executor(), on_io()); };
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(call_on_io(),
                                         "blocking call on an I/O thread: platform::final_path");
  rt.stop();
}
#endif

}  // namespace
}  // namespace tarvo::storage
