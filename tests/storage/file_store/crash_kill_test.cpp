// A writer killed with SIGKILL at random moments while it appends messages, writes a file atomically and
// commits snapshots; after every kill the store must open, hold every acknowledged write and return no
// torn record. The writer is this test program itself, started again in its child mode.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "platform/process.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"
#include "storage/fs_atomic.h"
#include "storage/temp_sweep.h"
#include "support/test_home.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildRootVariable = "TARVO_CRASH_KILL_ROOT";
constexpr const char* kChildFirstVariable = "TARVO_CRASH_KILL_FIRST";

ConversationMeta snapshot_meta(std::uint64_t i) {
  ConversationMeta m;
  m.id = "snap";
  m.title = std::to_string(i);
  m.created_at = "2024-01-01T00:00:00+00:00";
  m.updated_at = "2024-01-01T00:00:00+00:00";
  m.source = ConversationSource::employee("e1");
  return m;
}

StoredMessage message(std::string id, std::string conversation, std::string text) {
  StoredMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.role = "user";
  // Long enough that a kill often lands inside a multi-page write.
  m.content = std::move(text) + std::string(16 * 1024, 'x');
  m.created_at = "2024-01-01T00:00:00+00:00";
  return m;
}

// The child: writes until killed, acknowledging each completed write on stdout ("A <i>", "W <i>", "S <i>").
TEST(CrashKillChild, WritesUntilKilled) {
  const char* root_text = std::getenv(kChildRootVariable);
  if (root_text == nullptr) GTEST_SKIP() << "runs only as the writer child of CrashKill";
  const fs::path root(root_text);
  auto store = FileStore::open(root);
  if (!store) {
    std::cout << "E " << store.error().full_text() << std::endl;
    std::_Exit(3);
  }
  std::uint64_t i = std::strtoull(std::getenv(kChildFirstVariable), nullptr, 10);
  for (;; ++i) {
    if (!(*store)->append_message(message("m" + std::to_string(i), "c1", "message " + std::to_string(i))))
      std::_Exit(4);
    std::cout << "A " << i << std::endl;
    const std::string doc = R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(20000, 'p') + "\"}";
    if (!write_atomic(root / "global" / "state.json", doc)) std::_Exit(5);
    std::cout << "W " << i << std::endl;
    if (i % 4 == 0) {
      if (!(*store)->commit_conversation_snapshot(snapshot_meta(i),
                                                  {message("s" + std::to_string(i), "snap", "s")}))
        std::_Exit(6);
      std::cout << "S " << i << std::endl;
    }
  }
}

class CrashKill : public tarvo::testing::FreshHomeTest {};

TEST_F(CrashKill, EveryAcknowledgedWriteSurvivesAKill) {
  const fs::path root = tarvo_home();
  std::mt19937 random(20240101);
  std::set<std::string> acknowledged;
  std::int64_t last_state = -1, last_snapshot = -1;
  std::uint64_t next = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = platform::Command("/proc/self/exe")
                     .arg("--gtest_filter=CrashKillChild.WritesUntilKilled")
                     .env(kChildRootVariable, root.string())
                     .env(kChildFirstVariable, std::to_string(next))
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::pipe)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    ASSERT_TRUE(child) << child.error().full_text();
    // Kill after a random number of acknowledgements: the writer is then somewhere in its next writes.
    const int acks = std::uniform_int_distribution<int>(1, 12)(random);
    for (int seen = 0; seen < acks;) {
      auto line = child->stdout_pipe()->read_line();
      ASSERT_TRUE(line) << line.error().full_text();
      ASSERT_TRUE(line->has_value()) << "the writer ended before it was killed";
      const std::string& text = **line;
      ASSERT_FALSE(text.starts_with("E ")) << text;
      // GoogleTest's own lines share the stream; only the acknowledgements count.
      if (text.size() < 3 || text[1] != ' ' || text.find_first_not_of("0123456789", 2) != std::string::npos)
        continue;
      const std::uint64_t i = std::stoull(text.substr(2));
      if (text[0] == 'A') {
        acknowledged.insert("m" + std::to_string(i));
        next = i + 1;
        ++seen;
      } else if (text[0] == 'W') {
        last_state = static_cast<std::int64_t>(i);
      } else if (text[0] == 'S') {
        last_snapshot = static_cast<std::int64_t>(i);
      } else {
        FAIL() << text;
      }
    }
    // The kill moment within the writes that follow: a random pause, never a wait for anything.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    ASSERT_TRUE(child->kill_tree());
    ASSERT_TRUE(child->wait());

    auto reopened = FileStore::open(root);
    ASSERT_TRUE(reopened) << reopened.error().full_text();
    auto messages = read_conversation_messages(root, "c1");
    ASSERT_TRUE(messages) << messages.error().display();
    std::set<std::string> stored;
    for (const auto& m : *messages) {
      ASSERT_TRUE(m.content.is_string() && m.content.get<std::string>().starts_with("message ")) << m.id;
      stored.insert(m.id);
    }
    for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << "acknowledged " << id << " lost";

    auto state = parse_json(tarvo::testing::read_text_file(root / "global" / "state.json"));
    if (last_state >= 0) {
      ASSERT_TRUE(state) << "the atomically written file is torn";
      EXPECT_GE((*state)["i"].get<std::int64_t>(), last_state);
    }
    if (last_snapshot >= 0) {
      auto meta = read_conversation_meta(root, "snap");
      ASSERT_TRUE(meta) << meta.error().full_text();
      auto snap = read_conversation_messages(root, "snap");
      ASSERT_TRUE(snap && snap->size() == 1u);
      // One commit, all or nothing: the title and the message come from the same snapshot.
      EXPECT_EQ("s" + meta->title, snap->front().id);
      EXPECT_GE(std::stoll(meta->title), last_snapshot);
    }
  }
  // What the kills left of the atomic writes is swept once it is stale.
  sweep_atomic_temporaries(root, std::chrono::seconds(0));
  for (const auto& name : tarvo::testing::list_dir(root / "global"))
    EXPECT_FALSE(is_atomic_temporary_name(name)) << name;
}

}  // namespace
}  // namespace tarvo::storage::file_store
