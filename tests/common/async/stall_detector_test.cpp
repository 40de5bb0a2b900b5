// The stall detector: a handler that keeps the (one) I/O thread past the bound is reported once, with
// that thread's stack; short handlers and a thread waiting for its pages never are; a runtime without it
// runs no watchdog.
#include "common/async/stall_detector.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "support/test_home.h"
#include "support/wait.h"

// Outside any anonymous namespace, so its name is exported and shows in the reported stack even without
// debug information; kept out of line for the same reason.
// It holds the thread until the test has its report (a minute at most): on a machine short of memory the
// detector waits for a stretch without memory stalls before it reports, so a hold of a fixed length could
// end unreported.
[[gnu::noipa]] void tarvo_test_hold_io_thread(const std::function<bool()>& reported) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!reported() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polled: the report signals nothing but its count
  asm volatile("");  // not a tail call: the frame stays on the stack while it waits
}

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;

struct Reports {
  std::mutex mutex;
  std::vector<StallReport> seen;
  std::function<void(const StallReport&)> sink() {
    return [this](const StallReport& r) {
      std::lock_guard lock(mutex);
      seen.push_back(r);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

Runtime::Options watched(Reports& reports, std::chrono::milliseconds bound) {
  Runtime::Options o;
  o.io_threads = 1;
  o.blocking_threads = 1;
  o.stall_detector = StallDetectorOptions{bound, reports.sink()};
  return o;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(IoThreadStall, HandlerHoldingTheIoThreadIsReportedOnceWithItsStack) {
  Reports reports;
  Runtime rt(watched(reports, 50ms));
  rt.start();
  std::atomic<bool> done{false};
  asio::post(rt.io_context(), [&] {
    tarvo_test_hold_io_thread([&] { return reports.count() > 0; });
    done = true;
  });
  // The held thread signals nothing but its flag; it lets go within its minute.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return done.load(); }, 90s)) << "the holding handler never ended";
  // The stack is taken while the handler still runs; naming its functions (the first time, reading the
  // program's debug information) may end after it.
  for (int i = 0; i < 60000 && reports.count() == 0; ++i) std::this_thread::sleep_for(1ms);  // the report signals nothing but its count: polled, within the bound
  ASSERT_EQ(reports.count(), 1u) << "one stall, one report";
  const auto& r = reports.seen.front();
  EXPECT_GE(r.held, 50ms);
  EXPECT_NE(r.trace.find("tarvo_test_hold_io_thread"), std::string::npos) << r.text();
  EXPECT_NE(r.text().find("I/O thread held for at least"), std::string::npos);
  rt.stop();
}

TEST(IoThreadStall, ShortHandlersAndIdleTimeAreNeverReported) {
  Reports reports;
  Runtime rt(watched(reports, 100ms));
  rt.start();
  // A stream of short handlers and a few idle stretches, for well over the bound in total.
  for (int round = 0; round < 10; ++round) {
    block_on(rt.executor(), []() -> Task<void> {
      for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::this_thread::sleep_for(5ms);  // a short hold is no stall
    }());
    std::this_thread::sleep_for(30ms);  // an idle stretch: the time itself is what is tested
  }
  rt.stop();
  EXPECT_EQ(reports.count(), 0u) << reports.seen.front().text();
}

TEST(IoThreadStall, OffUnlessTheRuntimeAsksForIt) {
  const std::size_t before = thread_count();
  {
    Runtime plain(Runtime::Options{1, 1});
    plain.start();
    EXPECT_LE(thread_count(), before + 2) << "one I/O thread and one blocking thread, no watchdog";
    plain.stop();
  }
  Reports reports;
  {
    Runtime rt(watched(reports, 50ms));
    rt.start();
    rt.stop();  // a stopped runtime runs no probes: that is no stall either
    std::this_thread::sleep_for(120ms);  // over twice the bound, for a wrong report to show
  }
  EXPECT_EQ(reports.count(), 0u);
}

// A file whose pages this thread reads back from the disk, one page per fault.
class PagedFile {
 public:
  explicit PagedFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::ftruncate(fd_, kSize) != 0) return;
    std::vector<char> page(4096, 'x');
    for (off_t at = 0; at < kSize; at += 4096) (void)!::pwrite(fd_, page.data(), page.size(), at);
    ::fsync(fd_);
    map_ = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd_, 0));
    if (map_ == MAP_FAILED) map_ = nullptr;
    if (map_) ::madvise(map_, kSize, MADV_RANDOM);  // no read-ahead: every page is a fault of its own
  }
  ~PagedFile() {
    if (map_) ::munmap(map_, kSize);
    if (fd_ >= 0) ::close(fd_);
  }
  // Drops the pages from memory, then touches `pages` of them.
  void read_back(int pages) {
    ::madvise(map_, kSize, MADV_DONTNEED);
    ::posix_fadvise(fd_, 0, kSize, POSIX_FADV_DONTNEED);
    for (int i = 0; i < pages; ++i)
      sum_ += *static_cast<volatile char*>(map_ + (static_cast<off_t>(i) * 4096) % kSize);
  }
  bool usable() const { return map_ != nullptr; }

 private:
  static constexpr off_t kSize = 8 << 20;
  int fd_ = -1;
  char* map_ = nullptr;
  long sum_ = 0;
};

long major_faults_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_majflt;
}

TEST(IoThreadStall, WaitingForPagesIsNoStallButAHoldAfterItIs) {
  tarvo::testing::TempDir dir;
  PagedFile file(dir.path() / "pages");
  ASSERT_TRUE(file.usable());
  const long before = major_faults_of_this_thread();
  file.read_back(64);
  if (major_faults_of_this_thread() == before)
    GTEST_SKIP() << "this file system keeps dropped pages in memory";

  Reports reports;
  // A bound well above what dropping and reading back the pages costs in system calls on a loaded machine
  // (50 ms was seen there), which no page read is.
  Runtime rt(watched(reports, 200ms));
  rt.start();
  std::atomic<bool> paged{false};
  std::atomic<bool> done{false};
  asio::post(rt.io_context(), [&] {
    // Four bounds and more of reading pages back (a machine short of memory), then a real hold.
    const auto until = std::chrono::steady_clock::now() + 1000ms;
    while (std::chrono::steady_clock::now() < until) file.read_back(256);
    paged = true;
    tarvo_test_hold_io_thread([&] { return reports.count() > 0; });
    done = true;
  });
  for (int i = 0; i < 10000 && !paged; ++i)
    std::this_thread::sleep_for(
        1ms);  // the held thread signals nothing but its flag: polled, within the bound
  ASSERT_TRUE(paged.load());
  EXPECT_EQ(reports.count(), 0u) << "the paging was taken for a stall: " << reports.seen.front().text();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return done.load(); }, 90s)) << "the holding handler never ended";
  for (int i = 0; i < 60000 && reports.count() == 0; ++i)
    std::this_thread::sleep_for(1ms);  // the report signals nothing but its count: polled, within the bound
  ASSERT_EQ(reports.count(), 1u) << "the hold after the paging is still one stall";
  EXPECT_NE(reports.seen.front().trace.find("tarvo_test_hold_io_thread"), std::string::npos)
      << reports.seen.front().text();
  rt.stop();
}

}  // namespace
}  // namespace tarvo::async
