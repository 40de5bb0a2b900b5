/*
 * Exercises the table of background tasks and the queue of notifications about them. The table
 * keeps a record and a type per task id, plus an optional name that leads to an id. The queue
 * holds entries in arrival order, hands them out per session or all at once, and calls a wake hook
 * for each new one. Both can be poisoned, after which using them throws, so the tests poison last.
 */
#include "runtime/agent/async_task_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::runtime::agent {
namespace {

// Leaves the status, conversation id and remaining fields at their defaults.
AsyncTaskRecord record(std::string id, std::string description) {
  AsyncTaskRecord r;
  r.task_id = std::move(id);
  r.transcript_path = "/t/out.jsonl";
  r.description = std::move(description);
  return r;
}

TEST(AsyncTaskRecords, UpsertRegistrationAndStatus) {
  // Pins the numeric values at both ends, so reordering the enumerators would be noticed.
  EXPECT_EQ(static_cast<int>(AsyncTaskStatus::Running), 0);
  EXPECT_EQ(static_cast<int>(AsyncTaskStatus::Killed), 4);
  AsyncTaskStore store;
  store.upsert(record("t1", "first"), BackgroundTaskType::LocalBash);
  // A second upsert replaces the type together with the record.
  store.upsert(record("t1", "second"), BackgroundTaskType::LocalAgent);
  EXPECT_EQ(store.get("t1")->description, "second");
  EXPECT_EQ(store.get_type("t1"), BackgroundTaskType::LocalAgent);
  EXPECT_EQ(store.get_type("nope"), std::nullopt);

  cancellation::CancellationHandle handle = cancellation::new_cancellation_handle();
  // Registration stores a running LocalAgent task. The first argument pairs the description with
  // an optional name, and tasks with a name can also be found by it.
  store.register_async_task({"research", std::nullopt}, "a1", "/t/a1.jsonl", handle, "conv-1");
  store.register_async_task({"first named", "scout"}, "a2", "/t/a2.jsonl", handle, "conv-1");
  store.register_async_task({"second named", "scout"}, "a3", "/t/a3.jsonl", handle, "conv-2");
  auto a1 = store.get("a1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->status, AsyncTaskStatus::Running);
  EXPECT_EQ(a1->conversation_id, "conv-1");
  EXPECT_EQ(a1->description, "research");
  EXPECT_EQ(store.get_type("a1"), BackgroundTaskType::LocalAgent);
  // Two tasks registered as `scout`: the name leads to the newer one, a3, while a2 stays reachable
  // by its id. A description, such as `research`, is not a name.
  EXPECT_EQ(store.task_id_by_name("scout"), "a3");
  EXPECT_TRUE(store.get("a2"));
  EXPECT_EQ(store.task_id_by_name("research"), std::nullopt);

  // A final status is replaced too: keeping Killed is the finishers' check.
  store.set_status("a1", AsyncTaskStatus::Killed);
  store.set_status("a1", AsyncTaskStatus::Completed);
  EXPECT_EQ(store.get("a1")->status, AsyncTaskStatus::Completed);
  // Setting the status of an unknown id is silently ignored and creates no record.
  store.set_status("never", AsyncTaskStatus::Failed);
  EXPECT_FALSE(store.get("never"));
  // a1 is Completed by now, so the conditional change is refused and the caller is told why.
  EXPECT_EQ(store.set_status_if_running("a1", AsyncTaskStatus::Killed),
            AsyncTaskStore::Transition::AlreadyTerminal);

  store.poison();
  try {
    store.set_status("a1", AsyncTaskStatus::Failed);
    ADD_FAILURE() << "a poisoned store went on";
  } catch (const PoisonedLockError& e) {
    EXPECT_STREQ(e.what(), "async_task_store: lock poisoned");
  }
}

TEST(AsyncTaskRecords, NotificationQueueHookAndSessions) {
  TaskNotificationQueue queue;
  // Queued before a hook exists, so it never triggers a wake, but it does count towards s1 later.
  queue.enqueue("t0", "before any hook", "s1", std::nullopt);
  std::vector<std::pair<std::string, std::size_t>> seen;
  ASSERT_TRUE(queue.set_wake_hook([&](std::string session) {
    // Runs outside the queue's lock: it may count and sees its own notification queued.
    seen.emplace_back(session, queue.count_session(session));
  }));
  // The first hook stays: a second installation returns false, and the lambda given here must
  // never run.
  EXPECT_FALSE(queue.set_wake_hook([](std::string) { ADD_FAILURE() << "second hook installed"; }));
  queue.enqueue("t1", "n1", "s2", "run-1");
  queue.enqueue("t2", "n2", "s1", std::nullopt);
  queue.enqueue("t3", "n3", "s2", std::nullopt);
  queue.enqueue("t4", "n4", "s3", std::nullopt);
  // The count for s1 is already 2 at t2 because t0 is still waiting; t1 and t3 bring s2 to 1 and
  // then 2.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::size_t>>{{"s2", 1}, {"s1", 2}, {"s2", 2}, {"s3", 1}}));
  // Sessions match by the whole id, so the common prefix `s` finds nothing.
  EXPECT_EQ(queue.count_session("s"), 0u);

  // Removes the entries of s2 in arrival order and leaves those of other sessions in place, as the
  // drain below shows.
  auto taken = queue.take_session("s2");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].task_id, "t1");
  EXPECT_EQ(taken[0].parent_run_id, "run-1");
  EXPECT_EQ(taken[0].persisted_message_id, std::nullopt);
  EXPECT_EQ(taken[1].task_id, "t3");
  auto rest = queue.drain();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].task_id, "t0");
  EXPECT_EQ(rest[1].task_id, "t2");
  EXPECT_EQ(rest[2].task_id, "t4");

  // Handed-back entries go before what arrived meanwhile, in their own order; no wake for them.
  queue.enqueue("t6", "n6", "s1", std::nullopt);
  // Handed back as t4, t0, the reverse of their arrival, to show that the given order is kept.
  queue.requeue_front({rest[2], rest[0]});
  auto order = queue.drain();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].task_id, "t4");
  EXPECT_EQ(order[1].task_id, "t0");
  EXPECT_EQ(order[2].task_id, "t6");
  // Four wakes from before plus one for t6; the two requeued entries add none.
  EXPECT_EQ(seen.size(), 5u);

  queue.poison();
  EXPECT_THROW((void)queue.count_session("s1"), PoisonedLockError);
  try {
    queue.enqueue("t5", "n5", "s1", std::nullopt);
  } catch (const PoisonedLockError& e) {
    EXPECT_STREQ(e.what(), "notification queue poisoned");
  }
  // The enqueue on the poisoned queue threw without reaching the hook.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace tarvo::runtime::agent
