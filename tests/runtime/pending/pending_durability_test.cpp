// What the queue keeps on file for an accepted message until its run has stored it, what a restore makes
// of that, and a purged (deleted) session that nothing writes again.
#include <gtest/gtest.h>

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
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {item("stored"), item("lost"), item("later")}));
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
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  ASSERT_TRUE(fake->requests()[0].queued_batch);
  EXPECT_EQ(ids(*fake->requests()[0].queued_batch), (std::vector<std::string>{"lost", "later"}));
  h.flush("s1");
  EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"lost", "later"}))
      << "the stored one is gone from the file, the others stay until their run settles them";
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
