/*
 * Runs the message write queue against a sink that appends to a real file, with the inserts done
 * on a worker thread. The tests schedule requests, often hold the sink to freeze the worker at a
 * known point, then release it and compare the file's lines with the requests that were accepted.
 * The outcome of a write travels through an acknowledgement pair: the sender goes into the request
 * and the receiver stays with the test. A test that holds the sink also waits until the worker has
 * entered an insert, because scheduling alone does not show that a request has left the queue.
 */
#include "storage/message_write_queue.h"
#include "storage/message_writes_end.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::message_write_queue_tests {
namespace {

using namespace tarvo::storage;
using Queue = storage::MessageWriteQueue;
namespace fs = std::filesystem;

// Appends each message's id to a real file, refusing content that is not JSON; can be held inside an
// insert until released.
class FileSink : public MessageWriteSink {
 public:
  explicit FileSink(fs::path file) : file_(std::move(file)) {}
  Status insert(std::string_view id, std::string_view conv, std::string_view role,
                std::string_view content) override {
    {
      // The entry is counted and announced before the hold is looked at, so wait_entered() can
      // return while the insert is still stuck here. The wait gives up the mutex, which lets
      // release() get in.
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    // Refused content returns before the file is opened, so it leaves no line and does not count
    // in written_.
    if (auto parsed = parse_json(content); !parsed) return fail(parsed.error());
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // written_ goes up. The append runs outside the mutex and relies on one thread making the
    // inserts.
    std::ofstream(file_, std::ios::app) << id << ' ' << conv << ' ' << role << '\n';
    std::lock_guard lock(mutex_);
    ++written_;
    changed_.notify_all();
    return {};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Both false when the worker did not get that far in time.
  [[nodiscard]] bool wait_entered(int n) {
    // The test is >= so that a count already passed also ends the wait. The 30 seconds only bound
    // a stuck worker; a normal run returns as soon as the count is reached.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  [[nodiscard]] bool wait_written(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return written_ >= n; });
  }
  // Takes no lock, so call it only when no insert can be appending: after the acknowledgements,
  // wait_written(), shutdown() or finish_message_writes().
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  // entered_ counts every call, including those whose content is refused; written_ counts only
  // lines that reached the file.
  int entered_ = 0, written_ = 0;
};

// With the default sender nobody hears the outcome. The default content carries its own quotes
// because the sink parses it as JSON.
MessageWriteRequest request(int i, MessageWriteAckSender ack = {}, std::string content = "\"text\"") {
  return MessageWriteRequest{"m" + std::to_string(i), "conv", "assistant", std::move(content),
                             std::move(ack)};
}

class MessageWriteQueue : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    sink_ = std::make_shared<FileSink>(root() / "messages.txt");
  }
  // Uses EXPECT because the ASSERT macros need a function that returns void; a failed start gives
  // a null pointer.
  std::shared_ptr<Queue> start() {
    auto q = Queue::start(sink_);
    EXPECT_TRUE(q);
    return q ? *q : nullptr;
  }
  std::shared_ptr<FileSink> sink_;
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(MessageWriteQueue, FullQueueRefusesAtOnceAndAcceptedRequestsLandInOrder) {
  auto queue = start();
  // Held before the first schedule, so the worker cannot finish request 0 and start emptying the
  // queue while the loop below fills it.
  sink_->hold();
  std::vector<MessageWriteAckReceiver> waits;
  auto ack0 = make_message_write_ack();
  ASSERT_TRUE(queue->schedule(request(0, std::move(ack0.sender))));
  waits.push_back(std::move(ack0.receiver));
  // The worker is held inside request 0.
  ASSERT_TRUE(sink_->wait_entered(1)) << "the worker never took the request";
  // Request 0 is with the worker and takes no place in the queue, so 128 more fit: 1 to 128 are
  // accepted and 129 is refused, which makes 129 lines in the end.
  for (int i = 1; i <= 128; ++i) {
    auto ack = make_message_write_ack();
    ASSERT_TRUE(queue->schedule(request(i, std::move(ack.sender)))) << i;
    waits.push_back(std::move(ack.receiver));
  }
  auto refused = make_message_write_ack();
  auto st = queue->schedule(request(129, std::move(refused.sender)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message write queue is full while scheduling insert");
  // The refused request is destroyed together with its sender, and its receiver reports that as an
  // error instead of waiting forever.
  EXPECT_EQ(wait_for_message_write(std::move(refused.receiver)).error().message(),
            "message write worker dropped completion acknowledgement");

  sink_->release();
  for (auto& w : waits) EXPECT_TRUE(wait_for_message_write(std::move(w)));
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 129u);
  for (int i = 0; i <= 128; ++i) EXPECT_EQ(lines[i], "m" + std::to_string(i) + " conv assistant");
}

TEST_F(MessageWriteQueue, FailedInsertIsAnsweredLoggedAndTheNextProceeds) {
  auto queue = start();
  auto bad = make_message_write_ack();
  auto good = make_message_write_ack();
  ASSERT_TRUE(queue->schedule(request(1, std::move(bad.sender), "{not json")));
  ASSERT_TRUE(queue->schedule(request(2, std::move(good.sender))));
  auto bad_answer = wait_for_message_write(std::move(bad.receiver));
  ASSERT_FALSE(bad_answer);
  // Parsing the same text here gives the expected error without tying the test to the parser's
  // wording.
  const std::string reader_error = parse_json("{not json").error().message();
  EXPECT_EQ(bad_answer.error().message(), reader_error);
  EXPECT_TRUE(wait_for_message_write(std::move(good.receiver)));
  EXPECT_EQ(sink_->lines(), std::vector<std::string>{"m2 conv assistant"});
  // Looked up after the second acknowledgement, when the worker is already past request 1.
  auto logged =
      log_.messages_with("[message_write_queue] failed to persist assistant insert id=m1 conv=conv: ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "[message_write_queue] failed to persist assistant insert id=m1 conv=conv: " + reader_error);
}

TEST_F(MessageWriteQueue, MessagesOutliveTheirWaitersAndTheLastSender) {
  auto queue = start();
  sink_->hold();
  {
    // The receiver dies with this block while the worker may still be busy with the request, so
    // the answer has nobody to go to and the write must still happen.
    auto ack = make_message_write_ack();
    ASSERT_TRUE(queue->schedule(request(0, std::move(ack.sender))));
  }  // the requester stops waiting at once
  ASSERT_TRUE(sink_->wait_entered(1)) << "the worker never took the request";
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(queue->schedule(request(i)));
  queue.reset();  // the runtime lets go with requests still waiting
  sink_->release();
  // Six writes: request 0, which was held, and the five that were still queued when the handle was
  // dropped.
  ASSERT_TRUE(sink_->wait_written(6)) << "the worker never wrote them";
  EXPECT_EQ(sink_->lines().size(), 6u);
}

TEST_F(MessageWriteQueue, ShutdownWritesWhatIsQueuedAndJoinsTheWorker) {
  auto queue = start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue->schedule(request(i)));
  queue->shutdown();  // returns once the worker has ended
  EXPECT_EQ(sink_->lines().size(), 5u) << "every queued write is done when shutdown returns";
  auto st = queue->schedule(request(9));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message write queue is unavailable while scheduling insert");
  // A second call finds the worker already ended and has to return normally.
  queue->shutdown();
}

// The program's end with a queue its owner never lets go (a turn's state held by work that will not run
// again): the writes already queued land, the worker ends, and the end waits for it, but only so long.
TEST_F(MessageWriteQueue, TheProgramsEndWritesWhatALiveQueueHoldsAndWaitsForItsWorker) {
  auto queue = start();
  sink_->hold();
  ASSERT_TRUE(queue->schedule(request(0)));
  ASSERT_TRUE(sink_->wait_entered(1)) << "the worker never took the request";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue->schedule(request(i)));
  // The worker is stuck in request 0, so the 50 ms run out and the answer is false. The later call
  // with a longer limit can still succeed.
  EXPECT_FALSE(finish_message_writes(std::chrono::milliseconds(50))) << "a held write is still running";
  sink_->release();
  EXPECT_TRUE(finish_message_writes(std::chrono::seconds(30)));
  EXPECT_EQ(sink_->lines().size(), 4u) << "every queued write is done when the end returns";
  // The test still owns the queue here; the finished worker, not a lost handle, makes scheduling
  // unavailable.
  auto st = queue->schedule(request(9));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message write queue is unavailable while scheduling insert");
}

TEST_F(MessageWriteQueue, ThrowingSinkFailsThatWriteAndGoneWorkerMakesSchedulingUnavailable) {
  struct Throwing : MessageWriteSink {
    Status insert(std::string_view, std::string_view, std::string_view, std::string_view) override {
      throw std::runtime_error("worker died");
    }
  };
  // The channel is built by hand so that the worker function can run on the test's own thread,
  // where an escaping exception would be seen.
  auto channel = std::make_shared<detail::WriteChannel>();
  auto queue = std::make_shared<Queue>(channel);
  auto later = std::make_shared<Queue>(channel);  // a sender that outlives the worker
  auto first = make_message_write_ack();
  auto queued = make_message_write_ack();
  ASSERT_TRUE(queue->schedule(request(1, std::move(first.sender))));
  ASSERT_TRUE(queue->schedule(request(2, std::move(queued.sender))));
  {
    // Set under the channel's mutex before the worker runs, so the direct call below returns after
    // the two queued requests instead of waiting for more.
    std::lock_guard lock(channel->mutex);
    channel->senders_gone = true;  // the worker drains what is queued, then ends
  }
  // The exception stays inside the worker: each write fails with it, and the worker goes on to the end.
  EXPECT_NO_THROW(run_message_write_worker(channel, std::make_shared<Throwing>()));
  EXPECT_EQ(wait_for_message_write(std::move(first.receiver)).error().message(),
            "message write failed: worker died");
  EXPECT_EQ(wait_for_message_write(std::move(queued.receiver)).error().message(),
            "message write failed: worker died");
  auto st = later->schedule(request(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "message write queue is unavailable while scheduling insert");
}

TEST_F(MessageWriteQueue, WorkerThreadIsNamedAndItsStartCanFail) {
  auto queue = start();
  auto ack = make_message_write_ack();
  // The hold keeps the worker inside an insert while the thread list is read.
  sink_->hold();
  ASSERT_TRUE(queue->schedule(request(0, std::move(ack.sender))));
  ASSERT_TRUE(sink_->wait_entered(1)) << "the worker never took the request";
  bool found = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    // Linux keeps at most 15 characters of a thread name, and this text is exactly that long.
    found = found || name == "message-write-w";
  }
  EXPECT_TRUE(found);
  sink_->release();
  EXPECT_TRUE(wait_for_message_write(std::move(ack.receiver)));

  // Set only after the first queue is running, so the failure hits the second start.
  storage::testing::fail_next_worker_start();
  auto refused = Queue::start(sink_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "message write worker should start");
}

TEST_F(MessageWriteQueue, ConcurrentSchedulersAreAllWritten) {
  auto queue = start();
  std::vector<std::thread> threads;
  std::mutex order_mutex;
  std::vector<std::string> accepted;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The lock covers both the schedule and the push_back. Without it two threads could be
        // accepted in one order and recorded in the other, and the comparison at the end would
        // fail at random.
        std::lock_guard lock(order_mutex);  // acceptance order, as seen by the schedulers
        // Ids cannot clash because i stays below 30: thread 2 at step 5 uses 205.
        int n = t * 100 + i;
        if (queue->schedule(request(n))) accepted.push_back("m" + std::to_string(n) + " conv assistant");
      }
    });
  for (auto& th : threads) th.join();
  // These requests carry no acknowledgement, so the sink's count is the only sign that the last
  // line is in the file.
  ASSERT_TRUE(sink_->wait_written(static_cast<int>(accepted.size()))) << "the worker never wrote them";
  EXPECT_EQ(sink_->lines(), accepted);
}

}  // namespace
}  // namespace tarvo::message_write_queue_tests
