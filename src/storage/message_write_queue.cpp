/*
 * Moves message writes onto a worker thread. schedule puts a request into the channel shared with
 * the worker; the worker takes it out, calls the sink and sends the result through the request's
 * acknowledgement, which wakes whoever waits on the receiver. Two flags end a channel:
 * senders_gone lets the worker drain the queue and stop, and receiver_gone turns later requests
 * away. A process-wide count of running workers lets the program's end close their channels and
 * wait for zero.
 */
#include "storage/message_write_queue.h"
#include "storage/message_writes_end.h"

#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/thread_name.h"

namespace tarvo::storage {

namespace {

constexpr std::string_view kTarget = "app_lib::storage::message_write_queue";
std::atomic<bool> g_fail_next_start{false};

// The workers still running, for the program's end to wait for.
struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable changed;
  // Weak, so this list does not keep the channel of a finished worker alive.
  std::vector<std::weak_ptr<detail::WriteChannel>> channels;
  std::size_t running = 0;
};
LiveWorkers& live_workers() {
  static auto* live = new LiveWorkers();  // never destroyed: a worker still reports its end at exit
  return *live;
}

// Balances one count added in start, called by the worker or, when no thread came up, by start
// itself.
void worker_ended() {
  auto& live = live_workers();
  {
    std::lock_guard lock(live.mutex);
    --live.running;
    // A channel still held by its queue handle has not expired yet; its entry goes when a later
    // worker ends.
    std::erase_if(live.channels, [](const auto& c) { return c.expired(); });
  }
  live.changed.notify_all();
}

}  // namespace

// Closes the channel held so far before taking the new one; a plain move would drop it without
// waking its receiver.
MessageWriteAckSender& MessageWriteAckSender::operator=(MessageWriteAckSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

MessageWriteAckSender::~MessageWriteAckSender() { close(); }

// Giving up the state makes the first answer final: a second send, or the close in the destructor,
// finds nothing to do.
void MessageWriteAckSender::send(Status answer) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
  }
  state_->changed.notify_all();
  state_.reset();
}

void MessageWriteAckSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

MessageWriteAck make_message_write_ack() {
  auto state = std::make_shared<detail::AckState>();
  return MessageWriteAck{MessageWriteAckSender(state), MessageWriteAckReceiver(state)};
}

// Takes the receiver by value because the answer is moved out and can be read only once.
Status wait_for_message_write(MessageWriteAckReceiver receiver) {
  auto& s = *receiver.state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.answer.has_value() || s.sender_gone; });
  if (s.answer) return std::move(*s.answer);
  return fail("message write worker dropped completion acknowledgement");
}

Result<std::shared_ptr<MessageWriteQueue>> MessageWriteQueue::start(std::shared_ptr<MessageWriteSink> sink) {
  auto channel = std::make_shared<detail::WriteChannel>();
  auto queue = std::make_shared<MessageWriteQueue>(channel);
  queue->sink_ = sink;
  {
    // Counted before the thread exists, so a worker that ends at once cannot take the count below
    // zero.
    auto& live = live_workers();
    std::lock_guard lock(live.mutex);
    live.channels.push_back(channel);
    ++live.running;
  }
  try {
    // exchange clears the flag, so a single start fails.
    if (g_fail_next_start.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    queue->worker_ = std::thread([channel, sink = std::move(sink)]() mutable {
      platform::set_thread_name(kMessageWriteWorkerThreadName);
      // The worker's own references are moved in and so released before worker_ended reports the
      // end.
      run_message_write_worker(std::move(channel), std::move(sink));
      worker_ended();
    });
  } catch (const std::system_error&) {
    worker_ended();
    return fail("message write worker should start");
  }
  return queue;
}

Status MessageWriteQueue::schedule(MessageWriteRequest request) {
  // Asked on the caller's thread and ahead of the lock, so it does not hold up the worker; a scope
  // set by the caller is overwritten.
  if (sink_) request.scope = sink_->bind_scope();
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return fail("message write queue is unavailable while scheduling insert");
    // The request being written has already left the queue, so 128 can wait while one more is in
    // work.
    if (channel_->queue.size() >= kMessageWriteQueueCapacity)
      return fail("message write queue is full while scheduling insert");
    channel_->queue.push_back(std::move(request));
  }
  channel_->ready.notify_one();
  return {};
}

void MessageWriteQueue::shutdown() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
  }
  channel_->ready.notify_all();
  // A thread cannot join itself, hence the id check; after the first join the thread is no longer
  // joinable and a further call passes by.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// Destroying a std::thread that is still joinable ends the program, hence the detach; after
// shutdown() there is nothing left to detach.
MessageWriteQueue::~MessageWriteQueue() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
  }
  channel_->ready.notify_all();
  // Without shutdown() the worker finishes the queue on its own (it holds the channel and the sink).
  if (worker_.joinable()) worker_.detach();
}

void run_message_write_worker(std::shared_ptr<detail::WriteChannel> channel,
                              std::shared_ptr<MessageWriteSink> sink) {
  // Runs on every way out of the loop. Setting the flag and taking the rest under one lock leaves
  // no gap in which a request could be queued and never answered.
  struct ReceiverGone {
    detail::WriteChannel& channel;
    ~ReceiverGone() {
      // Declared outside the locked block, so the requests are destroyed, and their waiters woken,
      // with the mutex free.
      std::deque<MessageWriteRequest> dropped;
      {
        std::lock_guard lock(channel.mutex);
        channel.receiver_gone = true;
        dropped.swap(channel.queue);
      }
      // Dropping them closes their acknowledgements.
    }
  } guard{*channel};
  for (;;) {
    std::optional<MessageWriteRequest> request;
    {
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders_gone; });
      // An empty queue after the wait means senders_gone; while requests remain they are taken
      // first, so all are written before the end.
      if (channel->queue.empty()) return;
      request.emplace(std::move(channel->queue.front()));
      channel->queue.pop_front();
    }
    Status result;
    // Runs without the channel lock, so schedule can add requests during a slow write. An
    // exception leaving the thread's function would end the program.
    try {
      result = sink->insert_bound(request->scope, request->message_id, request->conversation_id, request->role,
                                  request->content_json);
    } catch (const std::exception& e) {
      result = fail(std::string("message write failed: ") + e.what());
    } catch (...) {
      result = fail("message write failed: unknown exception");
    }
    if (!result) {
      TLOG_ERROR(kTarget, "[message_write_queue] failed to persist assistant insert id={} conv={}: {}",
                 request->message_id, request->conversation_id, result.error().message());
      request->ack.send(fail(result.error().message()));
    } else {
      request->ack.send({});
    }
  }
}

namespace testing {
void fail_next_worker_start() { g_fail_next_start = true; }
}  // namespace testing

bool finish_message_writes(std::chrono::milliseconds limit) {
  auto& live = live_workers();
  std::unique_lock lock(live.mutex);
  for (const auto& weak : live.channels) {
    auto channel = weak.lock();
    if (!channel) continue;
    {
      std::lock_guard channel_lock(channel->mutex);
      channel->senders_gone = true;
    }
    channel->ready.notify_all();
  }
  // The wait releases the list's mutex, which worker_ended needs to lower the count.
  return live.changed.wait_for(lock, limit, [&] { return live.running == 0; });
}

}  // namespace tarvo::storage
