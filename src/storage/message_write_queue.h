#pragma once
// Final assistant messages are persisted off the asynchronous runtime: a bounded queue of 128 requests and
// one dedicated thread, "message-write-worker", that writes them in order. Scheduling never blocks; a
// full queue or a gone worker is an error at once and the requester writes the message itself.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace tarvo::storage {

inline constexpr std::size_t kMessageWriteQueueCapacity = 128;
inline constexpr std::string_view kMessageWriteWorkerThreadName = "message-write-worker";

// Where the worker persists a message.
class MessageWriteSink {
 public:
  virtual ~MessageWriteSink() = default;
  virtual Status insert(std::string_view message_id, std::string_view conversation_id, std::string_view role,
                        std::string_view content_json) = 0;
  // What the sink needs to know at scheduling time to write the message where it belonged then (for a
  // sink that follows the signed-in account: the account scope's generation). Called on the producer.
  virtual std::uint64_t bind_scope() const { return 0; }
  // The worker's write of a request bound by bind_scope(); a sink that binds nothing just inserts.
  virtual Status insert_bound(std::uint64_t scope, std::string_view message_id, std::string_view conversation_id,
                              std::string_view role, std::string_view content_json) {
    (void)scope;
    return insert(message_id, conversation_id, role, content_json);
  }
};

namespace detail {
struct AckState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> answer;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end of a request's one-shot answer; dropping it unanswered closes the channel.
class MessageWriteAckSender {
 public:
  MessageWriteAckSender() = default;
  explicit MessageWriteAckSender(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
  MessageWriteAckSender(MessageWriteAckSender&&) noexcept = default;
  MessageWriteAckSender& operator=(MessageWriteAckSender&& other) noexcept;
  ~MessageWriteAckSender();
  // Answers once; an answer nobody waits for is discarded.
  void send(Status answer);

 private:
  void close();
  std::shared_ptr<detail::AckState> state_;
};

class MessageWriteAckReceiver {
 public:
  explicit MessageWriteAckReceiver(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}

 private:
  friend Status wait_for_message_write(MessageWriteAckReceiver receiver);
  std::shared_ptr<detail::AckState> state_;
};

struct MessageWriteAck {
  MessageWriteAckSender sender;
  MessageWriteAckReceiver receiver;
};
MessageWriteAck make_message_write_ack();

struct MessageWriteRequest {
  std::string message_id;
  std::string conversation_id;
  std::string role;
  std::string content_json;
  MessageWriteAckSender ack;
  // Filled by schedule() from the sink: the account scope the write belongs to.
  std::uint64_t scope = 0;
};

// Blocks until the worker answers: success, the worker's error text, or "message write worker dropped
// completion acknowledgement" when the request was dropped unanswered. Run it on a blocking task.
Status wait_for_message_write(MessageWriteAckReceiver receiver);

namespace detail {
struct WriteChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<MessageWriteRequest> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending handle, shared by reference counting; when the last reference goes, the worker drains what
// is queued and ends.
class MessageWriteQueue {
 public:
  // Starts the worker; "message write worker should start" when the thread cannot be created. Releasing
  // the last owner never blocks: the worker still writes what is queued, then ends. shutdown() waits.
  static Result<std::shared_ptr<MessageWriteQueue>> start(std::shared_ptr<MessageWriteSink> sink);

  // Never blocks. "message write queue is full while scheduling insert" with 128 waiting,
  // "message write queue is unavailable while scheduling insert" once the worker is gone; either way the
  // request is dropped, which closes its acknowledgement.
  Status schedule(MessageWriteRequest request);

  // For shutdown: no new request is taken, every queued one is written, and the worker is joined. Blocking
  // (call it from a plain thread or through run_blocking). Idempotent; scheduling afterwards is unavailable.
  void shutdown();

  ~MessageWriteQueue();
  MessageWriteQueue(const MessageWriteQueue&) = delete;
  MessageWriteQueue& operator=(const MessageWriteQueue&) = delete;

  explicit MessageWriteQueue(std::shared_ptr<detail::WriteChannel> channel) : channel_(std::move(channel)) {}

 private:
  std::shared_ptr<detail::WriteChannel> channel_;
  std::shared_ptr<MessageWriteSink> sink_;
  std::thread worker_;
};

// The worker loop: takes requests in order until every sender is gone and nothing is left. A sink that
// throws fails that one write (its acknowledgement carries the error); the worker goes on.
void run_message_write_worker(std::shared_ptr<detail::WriteChannel> channel,
                              std::shared_ptr<MessageWriteSink> sink);

namespace testing {
// Makes the next start fail as if the OS refused a new thread.
void fail_next_worker_start();
}  // namespace testing

}  // namespace tarvo::storage
