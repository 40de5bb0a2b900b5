// A log whose last line was cut short (power loss, a full disk, a killed writer): the next append starts on
// a line of its own, so the acknowledged record is always read back.
#include <gtest/gtest.h>

#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

class TornTail : public test::StoreTest {
 protected:
  static std::string marked(std::string_view json) {
    return std::string(json) + std::string(kCommitMarker) + "\n";
  }
  std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> out;
    EXPECT_TRUE(for_each_marked_line(path, [&](std::string_view json) { out.emplace_back(json); }));
    return out;
  }
};

TEST_F(TornTail, AppendAfterACutLineIsReadBack) {
  const std::string whole = marked(R"({"n":1})");
  struct Case {
    const char* name;
    std::string before;                 // the file as the crash left it
    std::vector<std::string> expected;  // records read after one more append of {"n":2}
    std::string after;                  // exact bytes after the append
  } cases[] = {
      {"empty", "", {R"({"n":2})"}, marked(R"({"n":2})")},
      {"whole", whole, {R"({"n":1})", R"({"n":2})"}, whole + marked(R"({"n":2})")},
      {"cut_in_json",
       whole + R"({"n":9,"te)",
       {R"({"n":1})", R"({"n":2})"},
       whole + R"({"n":9,"te)" + "\n" + marked(R"({"n":2})")},
      {"cut_in_marker",
       whole + "{\"n\":9}\t\xE2\x9C",
       {R"({"n":1})", R"({"n":2})"},
       whole + "{\"n\":9}\t\xE2\x9C\n" + marked(R"({"n":2})")},
      {"cut_before_lf",
       whole + R"({"n":3})" + std::string(kCommitMarker),
       {R"({"n":1})", R"({"n":3})", R"({"n":2})"},
       whole + R"({"n":3})" + std::string(kCommitMarker) + "\n" + marked(R"({"n":2})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / (std::string(c.name) + ".jsonl");
    if (!c.before.empty() || std::string_view(c.name) != "empty") write_bytes(file, c.before);
    ASSERT_TRUE(append_marked_line(file, R"({"n":2})"));
    EXPECT_EQ(read_lines(file), c.expected);
    EXPECT_EQ(read_bytes(file), c.after);
  }
}

TEST_F(TornTail, AcknowledgedMessageSurvivesATornLog) {
  auto store = FileStore::open(root_);
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE((*store)->ensure_conversation("c1", "Torn"));
  ASSERT_TRUE((*store)->append_message_parts("m1", "c1", "user", R"("first")", std::nullopt));
  const fs::path log = messages_jsonl_path(root_, "c1");
  {
    // A second record that the crash cut half way.
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << R"({"id":"m-torn","conversationId":"c1","role":"user","content":"half)";
  }
  auto reopened = FileStore::open(root_);
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  ASSERT_TRUE((*reopened)->append_message_parts("m2", "c1", "assistant", R"("second")", std::nullopt));
  auto messages = read_conversation_messages(root_, "c1");
  ASSERT_TRUE(messages) << messages.error().display();
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace tarvo::storage::file_store
