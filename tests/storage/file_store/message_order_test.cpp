// The single-file message order is a total order: the order read back never depends on the file order,
// also when only some records carry `sequence`.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"
#include "support/test_home.h"

namespace tarvo::storage::file_store {
namespace {

StoredMessage record(std::string id, std::optional<std::uint64_t> sequence, std::string created_at) {
  StoredMessage m;
  m.id = std::move(id);
  m.conversation_id = "c1";
  m.role = "user";
  m.created_at = std::move(created_at);
  m.sequence = sequence;
  return m;
}

std::vector<std::string> ids_in_every_input_order(std::vector<StoredMessage> records) {
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::optional<std::vector<std::string>> first;
  do {
    std::vector<std::string> ids;
    for (const auto& m : distinct_in_single_file_order(records)) ids.push_back(m.id);
    if (!first) first = ids;
    EXPECT_EQ(ids, *first) << "the order read back depends on the order in the file";
  } while (std::next_permutation(records.begin(), records.end(),
                                 [](const auto& a, const auto& b) { return a.id < b.id; }));
  return *first;
}

TEST(MessageOrder, IsTheSameForEveryFileOrder) {
  struct Case {
    const char* name;
    std::vector<StoredMessage> records;
    std::vector<std::string> expected;
  } cases[] = {
      // Mixed: a < c by sequence, c < b and b < a by time under the old rule; unsequenced first now.
      {"mixed",
       {record("a", 1, "2024-01-03"), record("b", std::nullopt, "2024-01-02"), record("c", 2, "2024-01-01"),
        record("d", std::nullopt, "2024-01-00")},
       {"d", "b", "a", "c"}},
      // All with a sequence: by sequence, ties by time then id (as before).
      {"all",
       {record("a", 2, "2024-01-01"), record("b", 1, "2024-01-09"), record("c", 2, "2024-01-00"),
        record("d", 2, "2024-01-00")},
       {"b", "c", "d", "a"}},
      // None with a sequence: by time, then id (as before).
      {"none",
       {record("a", std::nullopt, "2024-01-02"), record("b", std::nullopt, "2024-01-01"),
        record("c", std::nullopt, "2024-01-01")},
       {"b", "c", "a"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_in_every_input_order(c.records), c.expected);
  }
}

TEST(MessageOrder, IsAStrictWeakOrder) {
  const std::vector<StoredMessage> records = {record("a", 1, "3"), record("b", std::nullopt, "2"),
                                              record("c", 2, "1"), record("d", 1, "1")};
  for (const auto& x : records) {
    EXPECT_FALSE(single_file_order_less(x, x));
    for (const auto& y : records) {
      if (single_file_order_less(x, y)) {
        EXPECT_FALSE(single_file_order_less(y, x));
      }
      for (const auto& z : records) {
        if (single_file_order_less(x, y) && single_file_order_less(y, z)) {
          EXPECT_TRUE(single_file_order_less(x, z)) << x.id << y.id << z.id;
        }
      }
    }
  }
}

// A log read line by line either is exactly the whole read's answer, or says at once that it is not, so the
// caller reads it whole: never a repeated id, a line out of order or a dropped malformed line handed over.
TEST(MessageOrder, AStreamedLogIsTheWholeReadOrGivesWayToIt) {
  using Write = std::function<void(const std::filesystem::path&)>;
  auto lines = [](std::vector<StoredMessage> records, std::vector<std::string> raw_after = {}) -> Write {
    return [records = std::move(records), raw_after = std::move(raw_after)](const std::filesystem::path& file) {
      for (const auto& r : records) ASSERT_TRUE(append_json_line(file, r));
      std::ofstream out(file, std::ios::app | std::ios::binary);
      for (const auto& raw : raw_after) out << raw;
    };
  };
  auto edited = record("a", 1, "2024-01-01");
  edited.content = nlohmann::json{{"text", "edited"}};
  const std::string marked_bad = "{\"id\":" + std::string(kCommitMarker) + "\n";
  struct Case {
    const char* name;
    Write write;
    bool streams;
  } cases[] = {
      {"in order", lines({record("a", 1, "2024-01-01"), record("b", 2, "2024-01-01"), record("c", 3, "2024-01-00")}),
       true},
      {"ties by time then id", lines({record("b", 1, "2024-01-01"), record("a", 1, "2024-01-02"),
                                      record("c", 1, "2024-01-02")}),
       true},
      {"unsequenced first", lines({record("x", std::nullopt, "2024-01-09"), record("a", 1, "2024-01-01")}), true},
      {"a torn unmarked tail", lines({record("a", 1, "2024-01-01")}, {"{\"id\":\"b\""}), true},
      {"an edit repeats an id", lines({record("a", 1, "2024-01-01"), record("b", 2, "2024-01-01"), edited}), false},
      {"out of order", lines({record("b", 2, "2024-01-01"), record("a", 1, "2024-01-01")}), false},
      {"unsequenced after sequenced", lines({record("a", 1, "2024-01-01"), record("x", std::nullopt, "2024-01-00")}),
       false},
      {"a later time first", lines({record("a", 1, "2024-01-02"), record("b", 1, "2024-01-01")}), false},
      {"a malformed marked line", lines({record("a", 1, "2024-01-01")}, {marked_bad}), false},
      {"an empty log", lines({}), false},
      {"no log", [](const std::filesystem::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir dir;
    const auto file = messages_jsonl_path(dir.path(), ConversationId("c1"));
    std::filesystem::create_directories(file.parent_path());
    c.write(file);
    std::vector<std::string> streamed;
    const bool streams = stream_ordered_messages(dir.path(), "c1", [&](StoredMessage&& m) {
      streamed.push_back(stored_message_json(m));
    });
    EXPECT_EQ(streams, c.streams);
    if (!streams) continue;
    auto whole = read_conversation_messages(dir.path(), "c1");
    ASSERT_TRUE(whole);
    std::vector<std::string> expected;
    for (const auto& m : *whole) expected.push_back(stored_message_json(m));
    EXPECT_EQ(streamed, expected);
  }
  // A bad id is never read.
  EXPECT_FALSE(stream_ordered_messages("/", "../x", [](StoredMessage&&) { ADD_FAILURE(); }));
}

}  // namespace
}  // namespace tarvo::storage::file_store
