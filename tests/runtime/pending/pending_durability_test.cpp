// What the queue keeps on file for an accepted message until its run has stored it, what a restore makes
// of that, and a purged (deleted) session that nothing writes again.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "common/async/notify.h"

#include "common/async/task.h"
#include "pending_queue_fixture.h"
#include "platform/files.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::runtime::pending_test {
namespace {

// A stored user message line as the store writes it, under the id a turn gives an accepted message.
void store_user_message(const fs::path& folder, const std::string& item_id) {
  fs::create_directories(folder);
  nlohmann::json record = {{"id", pending::stored_user_message_id(item_id)}, {"role", "user"}, {"content", {{"text", "x"}}}};
  ASSERT_TRUE(storage::file_store::append_marked_line(folder / "messages.jsonl", record.dump()));
}

class DurableAckTest : public ::testing::Test {
 protected:
  PendingHome home_;
};
using DurableAck = DurableAckTest;

// A chat's message, as the IM road queues it.
events::PendingItem chat_item(std::string id) {
  auto i = item(std::move(id));
  i.output_binding = im_binding();
  return i;
}

TEST_F(DurableAck, AnAcceptedMessageIsOnFileWhenTheQueueAnswersAndLeavesItOnceSettled) {
  QueueHarness h(home_);
  // Handed back to be started at once: on file already, before anyone stored it.
  auto first = h.enqueue("s1", item("a"));
  ASSERT_TRUE(first && std::holds_alternative<pending::enqueue_outcome::DispatchNow>(*first));
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"a"});
  // Queued behind it: on file too, in the order accepted; the listing shows only what waits.
  h.begin_run("s1", "a");
  auto second = h.enqueue("s1", item("b"));
  ASSERT_TRUE(second && std::holds_alternative<pending::enqueue_outcome::Queued>(*second));
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(h.queue().pending_items_snapshot("s1")), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(h.queue().in_flight_items("s1")), std::vector<std::string>{"a"});

  // The run stored its message: its copy leaves the file, the queued one stays.
  h.queue().settle_pending_items("s1", {"a"});
  h.flush("s1");
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"b"});
  EXPECT_TRUE(h.queue().in_flight_items("s1").empty());
}

TEST_F(DurableAck, ADrainedBatchStaysOnFileUntilItsRunSettlesIt) {
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  h.begin_run("s1");
  for (const char* id : {"a", "b"}) ASSERT_TRUE(h.enqueue("s1", item(id)));
  h.end_run("s1");
  h.queue().kick_pending_session("s1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  h.flush("s1");
  // Dispatched, not yet stored: a crash now must find both on file.
  EXPECT_TRUE(h.queue().pending_items_snapshot("s1").empty());
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"a", "b"}));
  h.queue().settle_pending_items("s1", {"a", "b"});
  h.flush("s1");
  EXPECT_EQ(file_items(home_.file_of("s1")).value_or(std::vector<events::PendingItem>{}).size(), 0u);
}

TEST_F(DurableAck, RestoreRunsWhatWasNotStoredAndDropsWhatWas) {
  // A previous life left three accepted messages on file; the turn of one had stored it.
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {chat_item("stored"), chat_item("lost"), chat_item("later")}));
  store_user_message(home_.conversations() / "s1", "stored");
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  // Whoever sent the stored one is told it was cut off: it is not run again.
  std::vector<std::string> interrupted;
  h.queue().set_interrupted_listener([&](const std::string& session, const events::PendingItem& item) {
    interrupted.push_back(session + "/" + item.id);
  });
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_EQ(interrupted, (std::vector<std::string>{"s1/stored"}));
  // The stored one stays on file until its sender has been told (a stop during the telling tells at the
  // next start), and what came after it waits behind the telling.
  h.queue().kick_pending_session("s1");
  h.flush("s1");
  EXPECT_EQ(fake->calls(), 0);
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"stored", "lost", "later"}));
  h.queue().settle_pending_items("s1", {"stored"});
  h.wait_sleepers(1);
  h.clock().advance(pending::kPendingSettleDelay);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  ASSERT_TRUE(fake->requests()[0].queued_batch);
  EXPECT_EQ(ids(*fake->requests()[0].queued_batch), (std::vector<std::string>{"lost", "later"}));
  h.flush("s1");
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"lost", "later"}));
  // A second start before anyone was told finds it again, and tells again.
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {item("stored")}));
  QueueHarness again(home_);
  std::vector<std::string> told_again;
  again.queue().set_interrupted_listener(
      [&](const std::string&, const events::PendingItem& item) { told_again.push_back(item.id); });
  ASSERT_TRUE(again.run(again.queue().restore_pending_queue()));
  EXPECT_EQ(told_again, (std::vector<std::string>{"stored"}));
}

// What an earlier version noted on an item is read through the upgrade the road sets, once, as the restore
// reads the file: the item told as interrupted and the one run again both carry the new form, one without
// such a note is kept as read, and the file holds the new form from its next write.
TEST_F(DurableAck, ARestoreReadsEveryItemThroughTheMetadataUpgradeOnce) {
  auto noted = [](std::string id, std::optional<nlohmann::json> metadata) {
    auto i = chat_item(std::move(id));
    i.message_metadata = std::move(metadata);
    return i;
  };
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {noted("stored", nlohmann::json{{"old", 1}}),
                                                           noted("lost", nlohmann::json{{"old", 2}}),
                                                           noted("plain", nlohmann::json{{"kept", true}})}));
  store_user_message(home_.conversations() / "s1", "stored");
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  std::atomic<int> upgrades{0};
  h.queue().set_restored_metadata_upgrade([&](const events::PendingItem& i) -> std::optional<nlohmann::json> {
    ++upgrades;
    if (!i.message_metadata || !i.message_metadata->contains("old")) return std::nullopt;
    nlohmann::json metadata = *i.message_metadata;
    metadata["new"] = metadata["old"];
    metadata.erase("old");
    return metadata;
  });
  std::vector<std::optional<nlohmann::json>> told;
  h.queue().set_interrupted_listener(
      [&](const std::string&, const events::PendingItem& i) { told.push_back(i.message_metadata); });
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_EQ(upgrades.load(), 3) << "each item read back once";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (nlohmann::json{{"new", 1}}));
  h.queue().settle_pending_items("s1", {"stored"});
  h.wait_sleepers(1);
  h.clock().advance(pending::kPendingSettleDelay);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  const auto requests = fake->requests();
  ASSERT_TRUE(requests[0].queued_batch);
  const auto& batch = *requests[0].queued_batch;
  ASSERT_EQ(ids(batch), (std::vector<std::string>{"lost", "plain"}));
  EXPECT_EQ(batch[0].message_metadata, (nlohmann::json{{"new", 2}}));
  EXPECT_EQ(batch[1].message_metadata, (nlohmann::json{{"kept", true}}));
  h.flush("s1");
  const auto on_file = *file_items(home_.file_of("s1"));
  ASSERT_EQ(ids(on_file), (std::vector<std::string>{"lost", "plain"}));
  EXPECT_EQ(on_file[0].message_metadata, (nlohmann::json{{"new", 2}})) << "the file still holds the old form";
}

// A message answered busy instead of run: out of the queue at once, on file until its answer is in the
// chat; a start that finds it noted as sent neither runs it nor tells its sender again, and one whose answer
// could not go (or never started to) is run by the next start.
TEST_F(DurableAck, AnAnsweredItemIsOnFileUntilSettledAndNeverRunAgain) {
  {
    QueueHarness h(home_);
    auto fake = std::make_shared<FakeDispatcher>();
    h.install(fake);
    h.begin_run("s1");
    for (const char* id : {"told", "unsent"}) {
      events::PendingItem i = item(id);
      i.client_message_id = std::string("client-") + id;
      ASSERT_TRUE(h.enqueue("s1", std::move(i)));
    }
    EXPECT_FALSE(h.run(h.queue().park_answered_item("s1", "nobody", false))) << "an unknown item is not answered";
    EXPECT_FALSE(h.run(h.queue().park_answered_item("s1", "told", true))) << "a queued item is no handed-out one";
    for (const char* id : {"told", "unsent"}) EXPECT_TRUE(h.run(h.queue().park_answered_item("s1", id, false))) << id;
    EXPECT_TRUE(h.queue().pending_items_snapshot("s1").empty()) << "an answered item still waits in the queue";
    EXPECT_TRUE(h.queue().knows_client_message("s1", "client-told")) << "a platform's repeat would be queued again";
    h.run(h.queue().note_answered_items_sent("s1", {"told", "unsent"}));
    h.run(h.queue().unsend_answered_items("s1", {"unsent"}));
    h.end_run("s1");
    h.queue().kick_pending_session("s1");
    h.flush("s1");
    EXPECT_EQ(fake->calls(), 0) << "an answered item was run";
    EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"unsent", "told"}));
  }
  // A stop while the answer went: the next start tells nobody to run it, and hands it to the listener,
  // which settles it; the one whose answer could not go runs.
  QueueHarness again(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  again.install(fake);
  std::vector<std::string> interrupted;
  again.queue().set_interrupted_listener([&](const std::string&, const events::PendingItem& i) {
    interrupted.push_back(i.id);
    EXPECT_TRUE(i.message_metadata && i.message_metadata->value(pending::kPendingOutcomeSentKey, false));
  });
  ASSERT_TRUE(again.run(again.queue().restore_pending_queue()));
  EXPECT_EQ(interrupted, (std::vector<std::string>{"told"}));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  ASSERT_TRUE(fake->requests()[0].queued_batch);
  EXPECT_EQ(ids(*fake->requests()[0].queued_batch), (std::vector<std::string>{"unsent"}));
  // Settled once its answer is in the chat: off the file.
  QueueHarness last(home_);
  last.begin_run("s2");
  ASSERT_TRUE(last.enqueue("s2", item("busy")));
  ASSERT_TRUE(last.run(last.queue().park_answered_item("s2", "busy", false)));
  last.run(last.queue().settle_answered_items_on_file("s2", {"busy"}));
  EXPECT_EQ(file_items(home_.file_of("s2")).value_or(std::vector<events::PendingItem>{}).size(), 0u);
}

// Holds each dispatch until it is let go, as an IM turn holds its drain until its answer is delivered.
class HeldDispatcher final : public pending::PendingDispatcher {
 public:
  async::Task<pending::PendingDispatchStatus> dispatch(pending::PendingChatRequest request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const int call = calls_.fetch_add(1) + 1;
    // A release before the wait leaves a permit, so none is missed.
    while (released_.load() < call) co_await released_notify_.notified();
    co_return pending::PendingDispatchStatus{};
  }
  void release() {
    released_.fetch_add(1);
    released_notify_.notify_one();
  }
  int calls() const { return calls_.load(); }
  std::vector<std::string> batch(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return requests_.at(i).queued_batch ? ids(*requests_.at(i).queued_batch)
                                        : std::vector<std::string>{requests_.at(i).message_id};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<pending::PendingChatRequest> requests_;
  std::atomic<int> calls_{0}, released_{0};
  async::Notify released_notify_;
};

TEST_F(DurableAck, WhatArrivesWhileADrainRunsItsTurnWaitsBehindItAndDrainsWithoutAKick) {
  QueueHarness h(home_);
  auto held = std::make_shared<HeldDispatcher>();
  h.install(held);
  h.begin_run("s1");
  ASSERT_TRUE(h.enqueue("s1", chat_item("a")));
  h.end_run("s1");
  h.queue().kick_pending_session("s1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return held->calls() == 1; }));
  // The drain's turn has not registered its run yet: a message now is still queued behind it, never handed
  // out beside it (two turns of one chat, one of them refused and lost).
  for (const char* id : {"b", "c"}) {
    auto queued = h.enqueue("s1", chat_item(id));
    ASSERT_TRUE(queued);
    EXPECT_TRUE(std::holds_alternative<pending::enqueue_outcome::Queued>(*queued)) << id;
  }
  // The turn delivers its outcome and ends; nobody kicks the session, yet what waited drains after the
  // settle delay.
  h.queue().settle_pending_items("s1", {"a"});
  held->release();
  h.wait_sleepers(1);
  h.clock().advance(pending::kPendingSettleDelay);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return held->calls() == 2; }));
  EXPECT_EQ(held->batch(1), (std::vector<std::string>{"b", "c"}));
  held->release();
}

class FinalDeleteTest : public ::testing::Test {
 protected:
  PendingHome home_;
};
using FinalDelete = FinalDeleteTest;

TEST_F(FinalDelete, APurgedSessionTakesNothingAndNoWriterMakesItsFolderAgain) {
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  ASSERT_TRUE(h.enqueue("s1", item("running")));
  h.begin_run("s1", "running");
  ASSERT_TRUE(h.enqueue("s1", item("queued")));
  h.flush("s1");
  ASSERT_TRUE(fs::exists(home_.file_of("s1")));

  h.run(h.queue().purge_pending_session("s1"));
  EXPECT_FALSE(fs::exists(home_.file_of("s1")));
  // The conversation's folder goes (the delete's work); nothing brings it back.
  ASSERT_TRUE(platform::remove_tree(home_.conversations() / "s1"));
  auto refused = h.enqueue("s1", item("after"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(pending::enqueue_error_debug_text(refused.error()), "SessionDeleted");
  h.queue().settle_pending_items("s1", {"running"});
  h.end_run("s1", "running");
  h.queue().schedule_pending_drain("s1", std::chrono::milliseconds(0));
  h.queue().kick_pending_session("s1");
  h.settle();
  h.flush("s1");
  EXPECT_FALSE(fs::exists(home_.conversations() / "s1"));
  EXPECT_EQ(fake->calls(), 0) << "the deleted conversation's queued message was dispatched";
  EXPECT_TRUE(h.queue().pending_items_snapshot("s1").empty());
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
