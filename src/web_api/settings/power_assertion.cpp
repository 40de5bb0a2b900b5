/*
 * Runs one worker thread that turns queued commands into execution-state calls. The first call of
 * power_assertion_worker spawns the thread and stores it with its channel in the state; that call
 * and later ones push a Set command, which the worker takes in order and applies. Both ends share
 * the channel, whose mutex guards the queue and the two flags that tell one end the other has
 * left. Stopping queues Shutdown, marks the senders gone and joins, so commands queued earlier are
 * still applied first.
 */
#include "web_api/settings/power_assertion.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "logging/logging.h"
#include "platform/power.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr std::uint32_t kAwake = platform::kEsContinuous | platform::kEsSystemRequired;  // 0x80000001
constexpr std::uint32_t kMaySleep = platform::kEsContinuous;                             // 0x80000000

}  // namespace

struct PowerCommandChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PowerAssertionCommand> queue;  // unbounded: a send never waits
  bool receiver_gone = false;
  bool senders_gone = false;

  bool send(PowerAssertionCommand command) {
    {
      // The lock ends with this block, before the notify, so the woken worker does not at once
      // block on the mutex.
      std::lock_guard lock(mutex);
      if (receiver_gone) return false;
      queue.push_back(command);
    }
    ready.notify_one();
    return true;
  }
  // None once every sender has gone and nothing is left.
  std::optional<PowerAssertionCommand> receive() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty() || senders_gone; });
    // The queue is tested before anything else, so commands left when the senders go are still
    // handed out one by one; only an empty queue ends the stream.
    if (queue.empty()) return std::nullopt;
    PowerAssertionCommand next = queue.front();
    queue.pop_front();
    return next;
  }
  void close_receiver() {
    // Flag and clearing share one lock: no send can slip a command in between that nobody would
    // read.
    std::lock_guard lock(mutex);
    receiver_gone = true;
    queue.clear();
  }
  void close_senders() {
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    ready.notify_one();
  }
};

namespace {

// The inhibitor that cannot start is reported once; the state still counts as set.
void apply_flags(std::uint32_t flags, bool& warned) {
  Status applied = platform::set_thread_execution_state(flags);
  if (!applied && !warned) {
    warned = true;
    TLOG_WARN(kTarget, "[keep-awake] the machine cannot be kept awake: {}", applied.error().full_text());
  }
}

void worker_loop(std::shared_ptr<PowerCommandChannel> channel) {
  bool warned = false;
  while (auto command = channel->receive()) {
    if (command->kind == PowerAssertionCommand::Kind::Shutdown) {
      apply_flags(kMaySleep, warned);
      break;
    }
    apply_flags(command->enabled ? kAwake : kMaySleep, warned);
  }
  // Whatever ended the loop, the machine may sleep again.
  apply_flags(kMaySleep, warned);
  // From here on send returns false, which power_assertion_worker reports as a closed channel.
  channel->close_receiver();
}

}  // namespace

PowerAssertionThread::PowerAssertionThread(std::shared_ptr<PowerCommandChannel> channel,
                                           platform::NativeThread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

PowerAssertionThread::PowerAssertionThread(PowerAssertionThread&&) noexcept = default;

PowerAssertionThread::~PowerAssertionThread() { stop(); }

bool PowerAssertionThread::send(PowerAssertionCommand command) { return channel_ && channel_->send(command); }

void PowerAssertionThread::stop() {
  // A moved-from object has a null channel, so its destructor does nothing and only the new owner
  // joins.
  if (!channel_) return;
  (void)channel_->send(PowerAssertionCommand{PowerAssertionCommand::Kind::Shutdown, false});
  channel_->close_senders();
  // stop() runs again from the destructor after an early shutdown, so join is also called on a
  // thread that has already been joined.
  thread_.join();
}

PowerAssertionState::~PowerAssertionState() { shutdown(); }

void PowerAssertionState::shutdown() {
  // Held across the join: a concurrent request waits here and then finds the channel closed. The
  // worker never takes this mutex, so the join cannot deadlock on it.
  std::lock_guard lock(mutex_);
  if (thread_) thread_->stop();
}

Status power_assertion_worker(PowerAssertionState& state, bool enabled) {
  std::lock_guard lock(state.mutex_);
  // A stopped worker stays stored, so a request after that spawns no second thread and fails at
  // the send below.
  if (!state.thread_) {
    auto channel = std::make_shared<PowerCommandChannel>();
    auto thread = platform::spawn_thread(kPowerAssertionThreadName, kPowerAssertionStackBytes,
                                         [channel] { worker_loop(channel); });
    if (!thread) return fail("failed to spawn power assertion thread: " + thread.error().message());
    state.thread_.emplace(std::move(channel), std::move(*thread));
  }
  if (!state.thread_->send(PowerAssertionCommand{PowerAssertionCommand::Kind::Set, enabled}))
    return fail(std::string("failed to update power assertion: ") + "sending on a closed channel");
  return {};
}

}  // namespace tarvo::web_api
