/*
 * Checks what a start does with message queues that an earlier run left on disk: which items come
 * back, in what order, and which files or marks it leaves alone. A test lays out queue files in
 * its own home folder, by hand or through a QueueHarness, then runs restore_pending_queue on a
 * harness over that home and compares the snapshot, the log, the dispatcher's requests and the
 * disk. The home is what carries state from one harness to the next, so a second harness on it
 * plays the part of the next start. Queue writes and drains finish in the background, so the tests
 * flush, settle or wait before they look at a file or overwrite one.
 */
#include <gtest/gtest.h>

#include "pending_queue_fixture.h"
#include "runtime/pending/pending_marks.h"
#include "support/log_capture.h"

namespace tarvo::runtime::pending_test {
namespace {

using namespace std::chrono_literals;

std::string doc(const std::vector<events::PendingItem>& items) { return pending::pending_file_text(items); }

// gtest builds a new fixture object for each test, so each one begins with its own home and its
// own log capture. The exact counts of log lines below rely on that.
class PendingRestore : public ::testing::Test {
 protected:
  void put(const std::string& session, const std::string& text) {
    tarvo::testing::write_text_file(home_.file_of(session), text);
  }
  PendingHome home_;
  tarvo::testing::ProcessLog log_{"app_lib::runtime::pending_queue"};
};

// All the sessions share one restore, so a bad file must neither stop the good ones from loading
// nor make the whole restore fail.
TEST_F(PendingRestore, FixtureSetIsLoadedSkippedOrLoggedAndLeftOnDisk) {
  const std::string item_json = R"({"id":"x1","text":"hi","receivedAt":"t"})";
  struct Fixture {
    const char* session;
    std::string text;  // empty: the folder has no pending.json
    std::vector<std::string> restored;
    const char* log;  // the warning it gives, nullptr for none
  };
  // The accepted shapes go beyond the written form: "array" has no schema wrapper, nests its item
  // one level down and has a number beside it, yet x1 is restored without a warning. An item with
  // only an id makes its file corrupt, as does one stray character after valid JSON. A missing
  // schemaVersion is reported as schema 0.
  const Fixture fixtures[] = {
      {"valid", doc({item("v1"), item("v2")}), {"v1", "v2"}, nullptr},
      {"array", "[1,[" + item_json + "]]", {"x1"}, nullptr},
      {"padded", " \n" + doc({item("p1")}) + "\n\t", {"p1"}, nullptr},
      {"corrupt", R"({"schemaVersion":1,"items":[{"id":"c1"}]})", {}, "[pending] corrupt "},
      {"blank", "  \n ", {}, "[pending] corrupt "},
      {"trailing", doc({item("t1")}) + "x", {}, "[pending] corrupt "},
      {"v2", R"({"schemaVersion":2,"items":[)" + item_json + "]}", {}, "[pending] schema 2 != current 1 at "},
      {"unversioned", R"({"items":[)" + item_json + "]}", {}, "[pending] schema 0 != current 1 at "},
      {"empty", doc({}), {}, nullptr},
      {"nofile", "", {}, nullptr},
      {"archived", doc({item("a1")}), {}, nullptr},
  };
  for (const auto& f : fixtures) {
    // The folder is made for "nofile" too, so that case is a conversation without a queue file,
    // not a missing conversation.
    fs::create_directories(home_.conversations() / f.session);
    if (!f.text.empty()) put(f.session, f.text);
  }
  // Archived only after its queue file was written, so there is a valid item to find; the restore
  // must pass over it without a warning.
  home_.archive("archived");
  // A plain file among the session folders. Were it read as a queue, the exact counts of warnings
  // at the end would be off.
  tarvo::testing::write_text_file(home_.conversations() / "stray.json", "{}");
  // These two bytes are not valid UTF-8. The folder holds a well-formed queue, so the name alone
  // is the reason that nothing is restored from it.
  const std::string bad_name("\xff\xfe", 2);
  tarvo::testing::write_text_file(home_.conversations() / bad_name / pending::kPendingFileName, doc({item("b1")}));

  QueueHarness h(home_);
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  h.settle();
  // Three sessions have items to restore: valid, array and padded. With no dispatcher installed
  // their drains leave the items queued, which is why the snapshots below can still list them.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return log_.messages_with("[pending] no dispatcher set; items remain queued").size() == 3;
  })) << "one drain kicked per restored session";
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.session);
    EXPECT_EQ(ids(h.queue().pending_items_snapshot(f.session)), f.restored);
    EXPECT_EQ(h.queue().pending_retry_count(f.session).value_or(0), 0u);
    const fs::path file = home_.file_of(f.session);
    if (f.text.empty()) {
      // Restoring must not create a queue file for a session that had none.
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(tarvo::testing::read_text_file(file), f.text) << "left on disk as it was";
    }
    if (f.log) {
      auto lines = log_.messages_with(std::string(f.log));
      // Three fixtures share the "[pending] corrupt " prefix, so the lines are narrowed by path to
      // find the one for this session.
      auto named = std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(file.string()) != std::string::npos; });
      EXPECT_EQ(named, 1) << "the warning names the file";
    }
  }
  EXPECT_TRUE(h.queue().pending_items_snapshot(bad_name).empty());
  // The three are corrupt, blank and trailing. The next count adds the two schema mismatches, v2
  // and unversioned, to make five.
  EXPECT_EQ(log_.messages_with("[pending] corrupt ").size(), 3u);
  EXPECT_EQ(log_.messages_with("; ignoring").size(), 5u);
  EXPECT_TRUE(h.recorder().events().empty()) << "the restore emits nothing";
}

TEST_F(PendingRestore, QueueWrittenByOneManagerIsDispatchedInOrderByTheNext) {
  {
    QueueHarness first(home_);
    // A run in progress keeps the session busy, so the three items stay queued and reach the file
    // instead of being dispatched.
    first.begin_run("s1");
    for (const char* id : {"q1", "q2", "q3"}) ASSERT_TRUE(first.enqueue("s1", item(id)));
    first.flush("s1");
  }
  ASSERT_EQ(ids(*file_items(home_.file_of("s1"))), (std::vector<std::string>{"q1", "q2", "q3"}));

  QueueHarness second(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  second.install(fake);
  ASSERT_TRUE(second.run(second.queue().restore_pending_queue()));
  // The three items go out together in one call. The request's own text is that of the last item,
  // q3, while the batch keeps the order of the file.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  auto request = fake->requests()[0];
  ASSERT_TRUE(request.queued_batch);
  EXPECT_EQ(ids(*request.queued_batch), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(request.text, "text of q3");
  EXPECT_TRUE(request.restored_turn) << "a batch put back at start is marked restored";
  second.wait_events<events::event::PendingDrained>(1);
  // Drained items stay on file until their run settles them.
  second.queue().settle_pending_items("s1", {"q1", "q2", "q3"});
  second.flush("s1");
  EXPECT_TRUE(kept_empty(home_.file_of("s1"))) << "a settled queue keeps its file";
}

TEST_F(PendingRestore, RestoredItemsQueueBehindNewOnesAndDrainedIdsStayOut) {
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  // d1 goes out through a drain of this process; its id is remembered.
  h.begin_run("s1");
  ASSERT_TRUE(h.enqueue("s1", item("d1")));
  h.end_run("s1");
  h.queue().kick_pending_session("s1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == 1; }));
  EXPECT_FALSE(fake->requests()[0].restored_turn)
      << "a message of this run of the program is no restored turn";
  h.wait_events<events::event::PendingDrained>(1);
  h.flush("s1");

  // Later: the session is busy, a new message is queued, and an old file still names d1.
  h.begin_run("s1");
  ASSERT_TRUE(h.enqueue("s1", item("new")));
  // Flushed before the file is replaced by hand, so that the queue's own write of "new" does not
  // land on top of it.
  h.flush("s1");
  put("s1", doc({item("d1"), item("old")}));
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  // The file lists d1 and old while memory holds new. d1 is dropped because this process has
  // already drained it, and old goes behind new although it was first on disk.
  EXPECT_EQ(ids(h.queue().pending_items_snapshot("s1")), (std::vector<std::string>{"new", "old"}));
  h.settle();
  EXPECT_EQ(log_.messages_with("[pending] drain skipped — session s1 still busy").size(), 1u)
      << "the restore kicked the session once";
}

TEST_F(PendingRestore, DrainedIdsAreForgottenAfterTenMinutes) {
  QueueHarness h(home_);
  auto fake = std::make_shared<FakeDispatcher>();
  h.install(fake);
  // Sends one item through a full drain so that its id is remembered at the clock's current time.
  // `calls` is the running total for the shared dispatcher, not the count for this drain.
  auto drain = [&](const char* id, int calls) {
    h.begin_run("s1");
    ASSERT_TRUE(h.enqueue("s1", item(id)));
    h.end_run("s1");
    h.queue().kick_pending_session("s1");
    ASSERT_TRUE(tarvo::test::wait_until([&] { return fake->calls() == calls; }));
    h.wait_events<events::event::PendingDrained>(static_cast<std::size_t>(calls));
    h.flush("s1");
  };
  drain("old", 1);
  h.clock().advance(600s);
  drain("mid", 2);  // exactly 600 s later: "old" is still remembered
  h.clock().advance(1s);
  drain("new", 3);  // prunes "old", now 601 s past
  // The session is kept busy so that the restored item stays in the snapshot and is not drained at
  // once.
  h.begin_run("s1");
  put("s1", doc({item("old"), item("mid"), item("new")}));
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  // At 601 s the ids of mid (1 s old) and new (0 s old) are still remembered and hold those items
  // back; old was pruned, so it is accepted again.
  EXPECT_EQ(ids(h.queue().pending_items_snapshot("s1")), std::vector<std::string>{"old"});
}

TEST_F(PendingRestore, MissingFolderIsNothingAndAnUnlistableOneFails) {
  {
    QueueHarness h(home_);
    ASSERT_FALSE(fs::exists(home_.conversations()) && !fs::is_empty(home_.conversations()));
    fs::remove_all(home_.conversations());
    EXPECT_TRUE(h.run(h.queue().restore_pending_queue()));
  }
  // A plain file where the conversations folder belongs, in a home the start has to scan.
  fs::remove_all(home_.marks());
  // The marks are removed first because a start that finds them complete does not list the
  // conversations folder and would not run into this error.
  tarvo::testing::write_text_file(home_.conversations(), "not a folder");
  QueueHarness h(home_);
  Status restored = h.run(h.queue().restore_pending_queue());
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().full_text().find(home_.conversations().string()), std::string::npos)
      << restored.error().full_text();
}

// A start reads the marks, never every conversation's folder: a queue on file without a mark is not looked
// for, a marked one is restored, and a mark whose file was emptied or went is dropped (the file stays).
TEST_F(PendingRestore, StartReadsOnlyTheMarkedSessions) {
  {
    fs::create_directories(home_.conversations());
    QueueHarness first(home_);
    ASSERT_TRUE(first.run(first.queue().restore_pending_queue()));  // the first start lays the marks
    first.begin_run("kept");
    ASSERT_TRUE(first.enqueue("kept", item("k1")));
    first.flush("kept");
  }
  ASSERT_TRUE(fs::exists(home_.marks() / "kept")) << "the mark is made with the file";
  ASSERT_TRUE(fs::exists(home_.marks() / pending::kPendingMarksScannedName));
  // Added after the first start has finished its scan, so there is a queue on file but no mark
  // that leads to it.
  fs::create_directories(home_.conversations() / "unmarked");
  put("unmarked", doc({item("u1")}));
  fs::create_directories(home_.conversations() / "emptied");
  put("emptied", doc({}));
  // A mark is a file named after its session. "emptied" has a queue file with no items behind its
  // mark, and "gone" has no conversation folder at all.
  tarvo::testing::write_text_file(home_.marks() / "emptied", "");
  tarvo::testing::write_text_file(home_.marks() / "gone", "");

  QueueHarness h(home_);
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_EQ(ids(h.queue().pending_items_snapshot("kept")), std::vector<std::string>{"k1"});
  EXPECT_TRUE(h.queue().pending_items_snapshot("unmarked").empty()) << "an unmarked folder is never read";
  EXPECT_TRUE(kept_empty(home_.file_of("emptied")));
  EXPECT_FALSE(fs::exists(home_.marks() / "emptied"));
  EXPECT_FALSE(fs::exists(home_.marks() / "gone"));
  EXPECT_TRUE(fs::exists(home_.marks() / "kept"));
}

// A home from before the marks is read whole once: its queues restored and their marks laid (none for an
// emptied file, which stays), so that the next start finds the same from the marks alone.
TEST_F(PendingRestore, HomeWithoutMarksIsScannedOnceAndMarked) {
  for (const char* session : {"a", "b", "emptied"}) fs::create_directories(home_.conversations() / session);
  put("a", doc({item("a1")}));
  put("b", doc({item("b1"), item("b2")}));
  put("emptied", doc({}));
  put("b", doc({item("b1"), item("b2")}));
  // The first pass scans the folders and lays the marks, the second works from those marks. No
  // dispatcher is installed, so the items stay queued and both passes must give the same result.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    QueueHarness h(home_);
    ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
    EXPECT_EQ(ids(h.queue().pending_items_snapshot("a")), std::vector<std::string>{"a1"});
    EXPECT_EQ(ids(h.queue().pending_items_snapshot("b")), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_TRUE(kept_empty(home_.file_of("emptied")));
    EXPECT_TRUE(fs::exists(home_.marks() / "a"));
    EXPECT_TRUE(fs::exists(home_.marks() / "b"));
    EXPECT_FALSE(fs::exists(home_.marks() / "emptied"));
    EXPECT_TRUE(fs::exists(home_.marks() / pending::kPendingMarksScannedName));
  }
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
