// The running instance's socket is open to any local process: whatever a peer sends or however it leaves,
// the instance stays up and goes on serving the next start.
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the instance reported, in order; waits have a deadline.
class Reports {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(what));
    cv_.notify_all();
  }
  // The next report, or "(none)" when none came in time.
  std::string next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return !items_.empty(); })) return "(none)";
    std::string out = items_.front();
    items_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
};

class DesktopInstancePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default disposition, as a program that forgot to ignore it has: a write to a closed peer that
    // raised SIGPIPE would end this test program.
    previous_ = std::signal(SIGPIPE, SIG_DFL);
    auto first = acquire_single_instance(lock(), sock(), {});
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(first->instance);
    instance_ = std::move(first->instance);
    instance_->serve(
        [this](std::vector<std::string> args) {
          std::string joined = "args:";
          for (const auto& a : args) joined += " " + a;
          reports_.add(joined);
        },
        [this](std::string why) { reports_.add("refused: " + why); });
  }
  void TearDown() override {
    instance_.reset();
    std::signal(SIGPIPE, previous_);
  }
  fs::path lock() const { return dir_.path() / "tarvo.lock"; }
  fs::path sock() const { return dir_.path() / "tarvo.sock"; }

  // Connects as a raw peer, sends `bytes` and closes without reading anything.
  void raw_peer(const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (!bytes.empty()) {
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    ::close(fd);
  }

  // A well-behaved later start, which must still be served after any peer.
  void later_start_is_served() {
    auto later = acquire_single_instance(lock(), sock(), {"tarvo://open?sid=abcdefghijklmnop1"});
    ASSERT_TRUE(later) << later.error().full_text();
    EXPECT_FALSE(later->instance);
    EXPECT_EQ(reports_.next(), "args: tarvo://open?sid=abcdefghijklmnop1");
  }

  // The next report of a command line, past the refusals of other peers.
  std::string next_args() {
    for (int i = 0; i < 64; ++i) {
      std::string report = reports_.next();
      if (report.rfind("refused: ", 0) != 0) return report;
    }
    return "(only refusals)";
  }

  testing::TempDir dir_;
  Reports reports_;
  std::unique_ptr<SingleInstance> instance_;
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(DesktopInstancePeers, AnyPeerIsDroppedOrServedAndTheInstanceStaysUp) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string report;
    std::string then = {};  // a report that follows
  };
  const Row rows[] = {
      // Closing before the answer is the peer's loss, not the instance's: what it sent is still taken.
      {"arguments then an early close", R"(["tarvo://x"])",
       "refused: a later start closed before reading the answer", "args: tarvo://x"},
      {"not JSON", std::string("\xff\xfe garbage", 10),
       "refused: a later start sent 10 bytes that are not a JSON array"},
      {"JSON that is not an array", R"({"a":1})", "refused: a later start sent 7 bytes that are not a JSON array"},
      {"nothing at all", "", "refused: a later start sent 0 bytes that are not a JSON array"},
      {"text that is not UTF-8 inside the array", std::string("[\"tarvo://\xff\"]", 13),
       "refused: a later start sent 13 bytes that are not a JSON array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    raw_peer(row.bytes);
    EXPECT_EQ(reports_.next(), row.report);
    if (!row.then.empty()) {
      EXPECT_EQ(reports_.next(), row.then);
    }
    later_start_is_served();
  }
}

TEST_F(DesktopInstancePeers, ArgumentsThatAreNotUtf8AreRefusedByTheLaterStart) {
  const std::vector<std::string> args{"--x", std::string("tarvo://skill-share/\xff\xfe", 22)};
  auto later = acquire_single_instance(lock(), sock(), args);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "argument 2 is not UTF-8 text; nothing was opened");
  // Nothing reached the instance, which serves the next start as before.
  later_start_is_served();
}

class SingleInstancePeers : public DesktopInstancePeers {
 protected:
  int connect_peer() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
};

// Peers that connected first and send nothing, or a byte now and then for as long as the test runs, hold up
// no later start: it is served while they are still connected. An instance that read one peer at a time
// would still be reading the slow one when the test gives up.
TEST_F(SingleInstancePeers, SlowAndSilentPeersNeverHoldUpALaterStart) {
  struct Row {
    const char* name;
    int silent;
    int slow;
  };
  // Sixty-four silent ones take every place the instance reads at once: the oldest gives its place to the
  // later start instead of keeping it in the queue until their time is up.
  const Row rows[] = {{"one slow peer", 0, 1},
                      {"twelve silent peers, then a slow one", 12, 1},
                      {"sixty-four silent peers", 64, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> silent;
    for (int i = 0; i < row.silent; ++i) silent.push_back(connect_peer());
    std::vector<int> slow;
    for (int i = 0; i < row.slow; ++i) slow.push_back(connect_peer());
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    std::thread drip([&] {
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, 1s, [&] { return served; })) {
        for (int fd : slow) (void)::send(fd, "[", 1, MSG_NOSIGNAL);
      }
    });
    auto later = std::async(std::launch::async, [&] {
      return acquire_single_instance(lock(), sock(), {"tarvo://open?sid=abcdefghijklmnop2"});
    });
    const bool done = later.wait_for(120s) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      served = true;
    }
    cv.notify_all();
    drip.join();
    // None of the silent ones was answered: the later start was not served only once their time was up.
    int answered = 0;
    for (int fd : silent) {
      char buf[8];
      answered += ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 0) << "the later start waited for the silent peers' time to run out";
    for (int fd : silent) ::close(fd);
    for (int fd : slow) ::close(fd);
    ASSERT_TRUE(done) << "the later start was still waiting behind the peers before it";
    auto outcome = later.get();
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_FALSE(outcome->instance);
    EXPECT_EQ(next_args(), "args: tarvo://open?sid=abcdefghijklmnop2");
  }
  // The instance goes on serving the next start as before.
  auto next = acquire_single_instance(lock(), sock(), {"tarvo://open?sid=abcdefghijklmnop3"});
  ASSERT_TRUE(next) << next.error().full_text();
  EXPECT_EQ(next_args(), "args: tarvo://open?sid=abcdefghijklmnop3");
}

}  // namespace
}  // namespace tarvo::platform
