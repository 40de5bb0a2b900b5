// A session whose queue empties keeps its pending.json, with an empty "items" array, whichever way it
// emptied; its mark goes, so that a start reads no emptied file, and it is never restored from.
#include <gtest/gtest.h>

#include <functional>

#include "pending_queue_fixture.h"
#include "platform/files.h"

namespace tarvo::runtime::pending_test {
namespace {

constexpr const char* kEmptiedText = "{\n  \"schemaVersion\": 1,\n  \"items\": []\n}";

class EmptiedQueueKeepsFile : public ::testing::Test {
 protected:
  PendingHome home_;
};

TEST_F(EmptiedQueueKeepsFile, EveryWayOfEmptyingLeavesTheFileWithNoItems) {
  struct Way {
    const char* what;
    std::vector<const char*> queued;
    bool busy;  // else the first item is handed to be run at once (in flight until settled)
    std::function<void(QueueHarness&, const std::string&)> empty;
  };
  const Way ways[] = {
      {"its one item removed",
       {"a"},
       true,
       [](QueueHarness& h, const std::string& s) { EXPECT_TRUE(h.run(h.queue().remove_pending_item(s, "a"))); }},
      {"its items removed one by one",
       {"a", "b", "c"},
       true,
       [](QueueHarness& h, const std::string& s) {
         for (const char* id : {"b", "a", "c"}) EXPECT_TRUE(h.run(h.queue().remove_pending_item(s, id)));
       }},
      {"drained and settled by its run",
       {"a", "b"},
       true,
       [](QueueHarness& h, const std::string& s) {
         auto fake = std::make_shared<FakeDispatcher>();
         h.install(fake);
         h.end_run(s);
         h.queue().kick_pending_session(s);
         ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
         h.wait_events<events::event::PendingDrained>(1);
         h.queue().settle_pending_items(s, {"a", "b"});
       }},
      {"its turn settled on file",
       {"a"},
       false,
       [](QueueHarness& h, const std::string& s) { h.run(h.queue().settle_pending_items_on_file(s, {"a"})); }},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string session = "s" + std::to_string(++n);
    QueueHarness h(home_);
    ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));  // lays the marks
    if (way.busy) h.begin_run(session);
    for (const char* id : way.queued) ASSERT_TRUE(h.enqueue(session, item(id)));
    h.flush(session);
    ASSERT_EQ(file_items(home_.file_of(session))->size(), way.queued.size());
    ASSERT_TRUE(fs::exists(home_.marks() / session));

    way.empty(h, session);
    h.flush(session);
    EXPECT_EQ(tarvo::testing::read_text_file(home_.file_of(session)), kEmptiedText);
    EXPECT_FALSE(fs::exists(home_.marks() / session)) << "a start has nothing to restore there";
    EXPECT_TRUE(h.queue().pending_items_snapshot(session).empty());
  }
}

// The kept file is left alone by the starts after it: read by none of them (no mark names it), restored
// by none, and a queue there later writes it and marks it again.
TEST_F(EmptiedQueueKeepsFile, StartsAfterwardsLeaveItAsItIs) {
  {
    QueueHarness first(home_);
    ASSERT_TRUE(first.run(first.queue().restore_pending_queue()));
    first.begin_run("s1");
    ASSERT_TRUE(first.enqueue("s1", item("a")));
    first.flush("s1");
    ASSERT_TRUE(first.run(first.queue().remove_pending_item("s1", "a")));
    first.flush("s1");
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    QueueHarness h(home_);
    ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
    h.settle();
    EXPECT_TRUE(h.queue().pending_items_snapshot("s1").empty());
    EXPECT_EQ(tarvo::testing::read_text_file(home_.file_of("s1")), kEmptiedText);
    EXPECT_FALSE(fs::exists(home_.marks() / "s1"));
    EXPECT_TRUE(h.recorder().events().empty()) << "the start emits nothing for it";
  }
  // A marked emptied file (a stop between the file and its mark) keeps the file; the start drops the mark.
  tarvo::testing::write_text_file(home_.marks() / "s1", "");
  {
    QueueHarness h(home_);
    ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
    EXPECT_EQ(tarvo::testing::read_text_file(home_.file_of("s1")), kEmptiedText);
    EXPECT_FALSE(fs::exists(home_.marks() / "s1"));
    // Queued to again: on file and marked, and the emptied text kept as the backup.
    h.begin_run("s1");
    ASSERT_TRUE(h.enqueue("s1", item("b")));
    h.flush("s1");
    EXPECT_EQ(ids(*file_items(home_.file_of("s1"))), std::vector<std::string>{"b"});
    EXPECT_TRUE(fs::exists(home_.marks() / "s1"));
    EXPECT_EQ(tarvo::testing::read_text_file(home_.file_of("s1").string() + ".bak"), kEmptiedText);
  }
}

// Where the conversation's folder went before the queue emptied, no folder or file is made for it.
TEST_F(EmptiedQueueKeepsFile, NoFolderIsMadeForAQueueWhoseFolderWent) {
  QueueHarness h(home_);
  h.begin_run("s1");
  ASSERT_TRUE(h.enqueue("s1", item("a")));
  h.flush("s1");
  ASSERT_TRUE(platform::remove_tree(home_.conversations() / "s1"));
  ASSERT_TRUE(h.run(h.queue().remove_pending_item("s1", "a")));
  h.flush("s1");
  EXPECT_FALSE(fs::exists(home_.conversations() / "s1"));
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
