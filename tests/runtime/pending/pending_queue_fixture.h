#pragma once
// A pending queue over a real data home (an activated account with real conversation folders), a run
// registry, an event bus whose sink records every envelope, a manual clock for the settle and retry delays,
// and a dispatcher that records its requests and fails as told. One I/O thread with the stall detector on.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "runtime/events/event_bus.h"
#include "runtime/pending/pending_file.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/pending/pending_session_directory.h"
#include "runtime/run/run_registry.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "support/checked_runtime.h"
#include "support/im_platform_ids.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::pending_test {

namespace fs = std::filesystem;

using runtime::testing::EventRecorder;

// Fails its first `failures` calls (permanently when told), then succeeds.
class FakeDispatcher final : public pending::PendingDispatcher {
 public:
  explicit FakeDispatcher(int failures = 0, bool permanent = false) : failures_(failures), permanent_(permanent) {}
  async::Task<pending::PendingDispatchStatus> dispatch(pending::PendingChatRequest request) override {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      call = static_cast<int>(requests_.size());
    }
    calls_.store(call);
    if (call <= failures_) {
      if (permanent_) co_return tl::unexpected(pending::PendingDispatchError(pending::PermanentPendingDispatchError{"connector gone"}));
      co_return tl::unexpected(pending::PendingDispatchError(Error("connector down")));
    }
    co_return pending::PendingDispatchStatus{};
  }
  std::vector<pending::PendingChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int calls() const { return calls_.load(); }

 private:
  int failures_;
  bool permanent_;
  mutable std::mutex mutex_;
  std::vector<pending::PendingChatRequest> requests_;
  std::atomic<int> calls_{0};
};

inline events::PendingItem item(std::string id, std::string text = "") {
  events::PendingItem i;
  i.text = text.empty() ? "text of " + id : std::move(text);
  i.id = std::move(id);
  i.received_at = "2026-12-19T08:00:00Z";
  return i;
}

inline events::output_binding::Im im_binding(std::string chat = "chat-1") {
  events::output_binding::Im b;
  b.platform = tarvo::testing::im_ids::telegram;
  b.target = events::ImReplyTarget{"s-1", std::move(chat)};
  b.allow_streaming_reply = true;
  return b;
}

// The data home of one account; managers built over it share its folders.
class PendingHome {
 public:
  PendingHome() { EXPECT_TRUE(storage_->activate(0, 1)); }
  fs::path conversations() const { return storage::user_conversations_dir(home_.path(), storage::UserKey{0, 1}); }
  fs::path file_of(const std::string& session) const { return conversations() / session / pending::kPendingFileName; }
  // The folder naming the sessions with a queue on file.
  fs::path marks() const { return conversations().parent_path() / "pending_queues"; }
  std::shared_ptr<pending::PendingSessionDirectory> directory() const { return pending::account_pending_directory(resolver_); }
  void archive(const std::string& session) {
    storage::file_store::ConversationMeta meta;
    meta.id = session;
    meta.title = "t";
    meta.created_at = "2026-12-19T08:00:00+00:00";
    meta.updated_at = meta.created_at;
    meta.is_archived = true;
    ASSERT_TRUE(storage::file_store::write_conversation_meta(conversations() / session / "conv.json", meta));
  }
  void sign_out() { storage_->deactivate(); }
  const fs::path& root() const { return home_.path(); }

 private:
  tarvo::testing::TempDir home_;
  std::shared_ptr<storage::CurrentUserStorage> storage_ = std::make_shared<storage::CurrentUserStorage>(home_.path());
  std::shared_ptr<const storage::ConversationDirResolver> resolver_ =
      std::make_shared<storage::ConversationDirResolver>(home_.path(), storage_);
};

class QueueHarness {
 public:
  explicit QueueHarness(PendingHome& home) : home_(home) {
    rt_.start();
    events::subscribe_runtime_events(bus_, events_);
    queue_ = pending::PendingQueueManager::create(registry_, bus_, home.directory(), rt_.executor(), clock_);
  }
  ~QueueHarness() {
    // Drains and file writers still running would outlive the runtime.
    if (queue_) run(queue_->stop());
    queue_.reset();
    rt_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_.executor(), std::move(task));
  }
  // Lets everything already posted to the I/O thread run (it runs handlers in order).
  void settle() {
    auto noop = []() -> async::Task<int> { co_return 0; };
    for (int i = 0; i < 3; ++i) (void)run(noop());
  }
  pending::EnqueueResult enqueue(const std::string& session, events::PendingItem i) {
    return run(queue_->enqueue_pending_item(session, std::move(i)));
  }
  void install(std::shared_ptr<pending::PendingDispatcher> d) { run(queue_->set_pending_dispatcher(std::move(d))); }
  void begin_run(const std::string& session, std::string run_id = "run-1") {
    ASSERT_TRUE(run::begin_conversation_run(*registry_, session, run::NewRun{std::move(run_id), async::CancelSignalSender()}));
  }
  void end_run(const std::string& session, std::string run_id = "run-1") {
    ASSERT_TRUE(run::finish_conversation_run(*registry_, session, run_id));
  }
  void suspend(const std::string& session, std::optional<std::string> reason) {
    auto runs = run::lock_run_registry(*registry_);
    runs->erase(session);
    run::RunEntry& entry = (*runs)[session];
    entry.run_id = "run-s";
    entry.state = run::RunState::SuspendedForHuman;
    entry.suspension_reason = std::move(reason);
  }
  // Waits until the session's file writer has nothing left to write.
  void flush(const std::string& session) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return queue_->pending_writes_idle(session); }))
        << "the pending.json writer did not finish";
  }
  // Waits until a drain or retry sleeps on the manual clock.
  void wait_sleepers(std::size_t n) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return clock_.sleepers() == n; })) << "expected " << n << " sleepers";
  }
  template <class E>
  void wait_events(std::size_t n) {
    ASSERT_TRUE(tarvo::test::wait_until([&] { return events_->all<E>().size() >= n; }))
        << "expected " << n << " events of the kind";
  }

  pending::PendingQueueManager& queue() { return *queue_; }
  std::shared_ptr<pending::PendingQueueManager>& queue_ptr() { return queue_; }
  EventRecorder& recorder() { return *events_; }
  async::ManualClock& clock() { return clock_; }

 private:
  PendingHome& home_;
  async::ManualClock clock_;
  async::Runtime rt_{tarvo::test::checked_runtime_options()};
  std::shared_ptr<run::RuntimeRunRegistry> registry_ = std::make_shared<run::RuntimeRunRegistry>();
  events::EventBus bus_ = events::new_event_bus();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<pending::PendingQueueManager> queue_;
};

// The items of a pending.json as written (none when there is no such file).
inline std::optional<std::vector<events::PendingItem>> file_items(const fs::path& path) {
  std::string text = tarvo::testing::read_text_file(path);
  if (text.empty()) return std::nullopt;
  auto parsed = pending::parse_pending_file(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return std::nullopt;
  return parsed->items;
}

// True when the session's pending.json is there, readable, and holds no item: an emptied queue's file.
inline bool kept_empty(const fs::path& path) {
  const auto items = file_items(path);
  return items && items->empty();
}

inline std::vector<std::string> ids(const std::vector<events::PendingItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

}  // namespace tarvo::runtime::pending_test
