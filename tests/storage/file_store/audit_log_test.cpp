/*
 * Appends entries through the audit log and checks the bytes and file names left under the audit
 * folder. The fixture builds a FileStore on the test root and a log on top of it, so a test can
 * plant files first, append, then inspect the folder. Rotation is driven by planting a current
 * file of a chosen size, and the failure test also poisons the store's writer mutex.
 */
#include "storage/file_store/audit_log.h"

#include <gtest/gtest.h>

#include "common/time_text.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::storage::file_store::audit_log_test {
namespace {

namespace fs = std::filesystem;

class AuditLog : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    store_ = std::make_shared<FileStore>(root_);
    // The qualifier is needed because the fixture has the same name and would hide the class under
    // test.
    log_ = std::make_shared<file_store::AuditLog>(store_);
  }
  fs::path folder() const { return root_ / "audit"; }
  fs::path current() const { return folder() / "audit.jsonl"; }

  std::shared_ptr<FileStore> store_;
  std::shared_ptr<file_store::AuditLog> log_;
};

TEST_F(AuditLog, FirstAppendCreatesTheFolderAndOneLine) {
  ASSERT_TRUE(log_->append("login", "user \"a\"\nlogged in"));
  const std::string text = read_bytes(current());
  const std::string head = R"({"action":"login","detail":"user \"a\"\nlogged in","createdAt":")";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  const std::string tail = "\"}\t\xE2\x9C\x93\n";
  // Without this check the length computed for the timestamp below could wrap around, as the sizes
  // are unsigned.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string created = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00") << created;
  EXPECT_TRUE(parse_rfc3339(created)) << created;
  EXPECT_TRUE(log_->list().empty()) << "the log is never read back";
}

TEST_F(AuditLog, RotatesAtTwoMebibytes) {
  // The size counts before the new line is added: one byte under the limit stays in place,
  // although the append then carries the file past it.
  const std::pair<std::uint64_t, bool> cases[] = {{kAuditRotateBytes - 1, false}, {kAuditRotateBytes, true}};
  for (const auto& [size, rotates] : cases) {
    SCOPED_TRACE(size);
    fs::remove_all(folder());
    write_bytes(current(), std::string(size, 'x'));
    ASSERT_TRUE(log_->append("a", "d"));
    if (rotates) {
      EXPECT_EQ(testing::list_dir(folder()), (std::vector<std::string>{"audit.1.jsonl", "audit.jsonl"}));
      EXPECT_EQ(fs::file_size(folder() / "audit.1.jsonl"), size);
      auto lines = read_jsonl<AuditEntry>(current());
      ASSERT_TRUE(lines);
      EXPECT_EQ(lines->size(), 1u);
    } else {
      EXPECT_EQ(testing::list_dir(folder()), (std::vector<std::string>{"audit.jsonl"}));
      EXPECT_GT(fs::file_size(current()), size);
    }
  }
}

// Numbering goes on from the highest file, so 1 and 7 give 8 and the gap from 2 to 6 stays open.
TEST_F(AuditLog, RotationTakesTheNextNumberAfterTheHighest) {
  write_bytes(folder() / "audit.1.jsonl", "one");
  write_bytes(folder() / "audit.7.jsonl", "seven");
  // Not counted: no number, an empty middle, a number beyond 32 bits, other names.
  for (const char* other :
       {"audit.x.jsonl", "audit..jsonl", "audit.99999999999.jsonl", "audit.12.json", "x.20.jsonl"})
    write_bytes(folder() / other, "-");
  write_bytes(current(), std::string(kAuditRotateBytes, 'x'));
  ASSERT_TRUE(log_->append("rotate", "now"));
  EXPECT_EQ(fs::file_size(folder() / "audit.8.jsonl"), kAuditRotateBytes);
  auto lines = read_jsonl<AuditEntry>(current());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].action, "rotate");
  EXPECT_EQ(read_bytes(folder() / "audit.7.jsonl"), "seven");
  EXPECT_EQ(io_logged("INFO", "Rotated " + q(current()) + " \u2192 " + q(folder() / "audit.8.jsonl")).size(),
            1u);

  // A leading "+" still reads as the number.
  write_bytes(folder() / "audit.+20.jsonl", "-");
  write_bytes(current(), std::string(kAuditRotateBytes, 'x'));
  ASSERT_TRUE(log_->append("again", ""));
  EXPECT_TRUE(exists(folder() / "audit.21.jsonl"));
}

TEST_F(AuditLog, FailuresAreReturnedAndDropTheEntry) {
  write_bytes(folder(), "a file where the folder belongs");
  EXPECT_FALSE(log_->append("a", "d"));

  // The plain file has to go first, or the folder needed by the next case could not be made.
  fs::remove(folder());
  write_bytes(current(), std::string(kAuditRotateBytes, 'x'));
  // The rotation target cannot be replaced: a folder holds its name (a number past 32 bits is not counted,
  // so the highest counted number is the largest 32-bit one).
  write_bytes(folder() / "audit.4294967295.jsonl", "-");
  // The inner folder keeps the target non-empty, so a rename cannot replace it. The number is
  // 4294967295 + 1, which no longer fits 32 bits.
  fs::create_directories(folder() / "audit.4294967296.jsonl" / "inside");
  EXPECT_FALSE(log_->append("a", "d"));
  EXPECT_EQ(fs::file_size(current()), kAuditRotateBytes) << "the full file stays and nothing is appended";

  store_->writer_mutex().poison();
  // Clearing the folder removes the earlier obstacles, so the poisoned mutex is the one reason
  // left for the append to fail.
  fs::remove_all(folder());
  EXPECT_FALSE(log_->append("a", "d"));
  EXPECT_FALSE(exists(current()));
}

}  // namespace
}  // namespace tarvo::storage::file_store::audit_log_test
