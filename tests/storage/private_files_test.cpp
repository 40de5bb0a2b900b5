// The sign-in record, the global configuration and the conversations' message files are the owner's alone:
// 0600 files in 0700 folders, whatever the umask, also over files an older version left readable by others.
#include "storage/private_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "storage/file_store/jsonl.h"
#include "storage/global_config_store.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// No umask to help: every mode is the program's own choice. No thread of this test creates files meanwhile.
class SecretFileModes : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::umask(0); }
  void TearDown() override { ::umask(previous_); }
  void leave_open(const fs::path& file) {
    fs::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0755);
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
  }
  testing::TempDir dir_;
  mode_t previous_ = 022;
};

TEST_F(SecretFileModes, SignInRecordAndGlobalConfiguration) {
  const fs::path global = dir_.path() / "global";
  leave_open(global / "auth" / "cloud_auth");
  auto store = GlobalConfigStore::open(global);
  EXPECT_EQ(mode_of(global / "auth"), 0700u) << "made private as the store opens";
  ASSERT_TRUE(store.set("cloud_auth", "sealed-record"));
  ASSERT_TRUE(store.set("deviceName", "x"));
  EXPECT_EQ(mode_of(global / "auth" / "cloud_auth"), 0600u);
  EXPECT_EQ(mode_of(global / "config.json"), 0600u);
  EXPECT_EQ(mode_of(global), 0700u);
  EXPECT_FALSE(fs::exists(global / "auth" / "cloud_auth.tmp"));
}

TEST_F(SecretFileModes, ConversationMessages) {
  struct Row {
    const char* name;
    bool left_open;
  };
  for (const Row row : {Row{"a new conversation", false}, Row{"a file an older version made", true}}) {
    SCOPED_TRACE(row.name);
    const fs::path messages = dir_.path() / row.name / "conversations" / "c1" / "messages.jsonl";
    if (row.left_open) leave_open(messages);
    ASSERT_TRUE(file_store::append_marked_line(messages, R"({"role":"user","content":"my words"})"));
    EXPECT_EQ(mode_of(messages), 0600u);
    EXPECT_EQ(mode_of(messages.parent_path()), 0700u);
  }
}

TEST_F(SecretFileModes, PrivateWritesReplaceWhole) {
  const fs::path file = dir_.path() / "p" / "secret.json";
  ASSERT_TRUE(write_private_replacing(file, dir_.path() / "p" / "secret.json.tmp", "one"));
  ASSERT_TRUE(write_private_replacing(file, dir_.path() / "p" / "secret.json.tmp", "two"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // A file where a folder must be: a clear error, nothing written.
  std::ofstream(dir_.path() / "blocker") << "x";
  EXPECT_FALSE(write_private_replacing(dir_.path() / "blocker" / "f", dir_.path() / "blocker" / "f.tmp", "x"));
}

}  // namespace
}  // namespace tarvo::storage
