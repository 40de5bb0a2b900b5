// What a start reads of a conversation to put its queue back: nothing of its messages when nothing waits
// (an emptied queue that still remembers the platform ids it settled lately), and only the latest turns of
// a long log when something does.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "pending_queue_fixture.h"
#include "runtime/pending/pending_marks.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::runtime::pending_test {
namespace {

using namespace std::chrono_literals;

// A stored message line as the store writes it.
void store_message(const fs::path& folder, const std::string& id, std::chrono::system_clock::time_point at,
                   const std::string& text = "x") {
  fs::create_directories(folder);
  nlohmann::json record = {{"id", id},
                           {"conversationId", folder.filename().string()},
                           {"role", "user"},
                           {"content", {{"text", text}}},
                           {"createdAt", format_rfc3339(at)}};
  ASSERT_TRUE(storage::file_store::append_marked_line(folder / "messages.jsonl", record.dump()));
}

// Whether anything opened the file while the watch was on (read from an inotify watch of the file).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  bool touched() const {
    alignas(inotify_event) char buffer[4096];
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

class StartReadsOnlyTheQueueTest : public ::testing::Test {
 protected:
  fs::path folder(const std::string& session) const { return home_.conversations() / session; }
  // A complete mark folder that names `session`.
  void mark(const std::string& session) {
    ASSERT_TRUE(pending::mark_pending_session(home_.marks(), session));
    ASSERT_TRUE(pending::set_pending_marks_complete(home_.marks()));
  }
  PendingHome home_;
};
using StartReadsOnlyTheQueue = StartReadsOnlyTheQueueTest;

TEST_F(StartReadsOnlyTheQueue, AnEmptiedQueueOfARecentTurnReadsNoneOfItsMessages) {
  const auto now = std::chrono::system_clock::now();
  // A long conversation whose last turn was a minute ago, its queue emptied with a settled platform id kept.
  for (int i = 0; i < 2000; ++i)
    store_message(folder("long"), "m" + std::to_string(i), now - 1min, std::string(512, 'a'));
  fs::create_directories(folder("long"));
  tarvo::testing::write_text_file(home_.file_of("long"),
                                  pending::pending_file_text({}, {pending::SettledClientMessage{"tg-1", now - 1min}}));
  mark("long");

  OpenWatch watch(folder("long") / "messages.jsonl");
  QueueHarness h(home_);
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_TRUE(h.queue().pending_items_snapshot("long").empty());
  EXPECT_FALSE(watch.touched()) << "the start read the messages of a conversation with nothing queued";
}

// With items waiting, the log is looked through from its end back to their arrival: a message stored for
// one of them is found there, and what lies before their arrival is never read (here a line the reading would
// take for one of them, standing for the rest of a long log).
TEST_F(StartReadsOnlyTheQueue, AQueuedItemLooksOnlyAtTheTurnsSinceItArrived) {
  const auto now = std::chrono::system_clock::now();
  const auto arrived = now - 5min;
  store_message(folder("s1"), pending::stored_user_message_id("lost"), arrived - 3h, "long before the queue");
  for (int i = 0; i < 500; ++i)
    store_message(folder("s1"), "old" + std::to_string(i), arrived - 2h + std::chrono::seconds(i),
                  std::string(1024, 'b'));
  store_message(folder("s1"), pending::stored_user_message_id("stored"), arrived + 1min);
  store_message(folder("s1"), "answer", arrived + 2min);
  auto queued = [&](std::string id) {
    auto i = item(std::move(id));
    i.received_at = format_rfc3339(arrived);
    return i;
  };
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {queued("stored"), queued("lost")}));
  mark("s1");

  QueueHarness h(home_);
  std::vector<std::string> interrupted;
  h.queue().set_interrupted_listener(
      [&](const std::string&, const events::PendingItem& i) { interrupted.push_back(i.id); });
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_EQ(interrupted, std::vector<std::string>{"stored"}) << "the stored turn is not run again";
  EXPECT_EQ(ids(h.queue().pending_items_snapshot("s1")), std::vector<std::string>{"lost"})
      << "the turn that never began waits to be run";
}

// Items of a file whose arrival time cannot be read: the whole log is looked through, so none is run twice.
TEST_F(StartReadsOnlyTheQueue, AnItemWithoutAReadableArrivalLooksThroughTheWholeLog) {
  const auto now = std::chrono::system_clock::now();
  store_message(folder("s1"), pending::stored_user_message_id("stored"), now - 3h);
  for (int i = 0; i < 50; ++i) store_message(folder("s1"), "later" + std::to_string(i), now - 1h);
  auto odd = item("stored");
  odd.received_at = "yesterday";
  ASSERT_TRUE(pending::write_pending(home_.file_of("s1"), {odd, item("waiting")}));
  mark("s1");

  QueueHarness h(home_);
  std::vector<std::string> interrupted;
  h.queue().set_interrupted_listener(
      [&](const std::string&, const events::PendingItem& i) { interrupted.push_back(i.id); });
  ASSERT_TRUE(h.run(h.queue().restore_pending_queue()));
  EXPECT_EQ(interrupted, std::vector<std::string>{"stored"});
}

// The backwards reader hands over exactly the marked lines of a forward read, newest first, across block
// edges, long lines, a torn last line and CR LF endings, and stops where it is told.
TEST_F(StartReadsOnlyTheQueue, TheLogReadFromItsEndGivesTheMarkedLinesNewestFirst) {
  const fs::path file = home_.root() / "log.jsonl";
  std::string text;
  std::vector<std::string> written;
  for (int i = 0; i < 300; ++i) {
    const std::string json = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string((i * 977) % 70000, 'p') + "\"}";
    written.push_back(json);
    text += json + std::string(storage::file_store::kCommitMarker) + (i % 7 == 0 ? "\r\n" : "\n");
    if (i % 50 == 0) text += "{\"unmarked\":true}\n";
  }
  text += "{\"torn\":";
  tarvo::testing::write_text_file(file, text);
  std::vector<std::string> forward, backward;
  ASSERT_TRUE(storage::file_store::for_each_marked_line(file, [&](std::string_view l) { forward.emplace_back(l); }));
  ASSERT_TRUE(storage::file_store::for_each_marked_line_newest_first(file, [&](std::string_view l) {
    backward.emplace_back(l);
    return true;
  }));
  EXPECT_EQ(forward, written);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, written);

  std::vector<std::string> first_three;
  ASSERT_TRUE(storage::file_store::for_each_marked_line_newest_first(file, [&](std::string_view l) {
    first_three.emplace_back(l);
    return first_three.size() < 3;
  }));
  EXPECT_EQ(first_three, (std::vector<std::string>{written[299], written[298], written[297]}));
}

}  // namespace
}  // namespace tarvo::runtime::pending_test
