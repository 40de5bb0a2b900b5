/*
 * Runs the console program as a child process on temporary folders and checks what a start leaves
 * on disk: key, device id, version marker, folders, and the removal of logins that cannot be used.
 * Each test prepares the data home, calls start() and looks at the files only after the process
 * has ended, so nothing is still being written.
 */
#include "web_api/web_api_bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/test_home.h"
#include "web_api_program.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;

// The console program's start on a data home, as a child process with its own HOME and TARVO_HOME.
class WebApiBootstrapTest : public ::testing::Test {
 protected:
  // One start of the program: the preparation is done once it serves, then it is stopped.
  void start() {
    // The health answer shows that the program serves, and the interrupt must then lead to an
    // orderly end with exit code 0.
    test::WebApiProgram program(home_, data_, std::nullopt);
    EXPECT_EQ(program.get("/api/health").status(), 200);
    auto ended = program.interrupt();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
  }
  // Joins all files in the log folder, so a test need not know their names or the day. The folder
  // lies below the child's HOME, not the data home, and exists only after a start.
  std::string daily_log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(home_ / ".vostrand" / "logs")) all += testing::read_text_file(e.path());
    return all;
  }
  testing::TempDir temp_;
  const fs::path home_ = temp_.path() / "home";
  const fs::path data_ = temp_.path() / "data";
};

using WebApiBootstrap = WebApiBootstrapTest;

TEST_F(WebApiBootstrap, EmptyDataHomeIsPreparedAndKeepsItsIdentityAcrossStarts) {
  start();
  const std::string key = testing::read_text_file(data_ / "crypto" / "master.key");
  // 64 lowercase hex digits, which is 32 bytes of key, with no newline after them.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "crypto" / "master.key").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_text_file(data_ / "data_version"), "1");
  const std::string device = testing::read_text_file(data_ / "device_id");
  EXPECT_TRUE(std::regex_match(device, std::regex("[0-9a-f-]{36}")));
  // Reading the size also demands that the file exists, since file_size throws for a missing one.
  EXPECT_EQ(fs::file_size(data_ / "global" / "auth" / "cloud_auth.lock"), 0u);
  for (const char* folder : {"skills", "subagent_transcripts", "api-data", "screenshots", "site-profiles",
                             "defaultFolder", "chat_attachments", "conversations", "audit", "shared/cache",
                             "shared/cognitive/daily", "shared/cognitive/archive"}) {
    EXPECT_TRUE(fs::is_directory(data_ / folder)) << folder;
  }
  EXPECT_TRUE(fs::exists(data_ / "personas" / "index.json"));

  // A second start on the same folders has to take over the key and the device id instead of
  // making new ones.
  start();
  EXPECT_EQ(testing::read_text_file(data_ / "crypto" / "master.key"), key);
  EXPECT_EQ(testing::read_text_file(data_ / "device_id"), device);
  EXPECT_EQ(fs::file_size(data_ / "global" / "auth" / "cloud_auth.lock"), 0u);
}

TEST_F(WebApiBootstrap, UnreadableStoredLoginIsPurgedOnce) {
  // An undecryptable login on a data home without a version marker: purged by the version check.
  testing::write_text_file(data_ / "global" / "auth" / "cloud_auth", std::string(24, '0') + ":" + std::string(64, '0'));
  // The account marker has to go together with the login, or it would name an active account that
  // has no login.
  testing::write_text_file(data_ / "global" / "auth" / "active_account.json", "{}");
  start();
  EXPECT_FALSE(fs::exists(data_ / "global" / "auth" / "cloud_auth"));
  EXPECT_FALSE(fs::exists(data_ / "global" / "auth" / "active_account.json"));
  EXPECT_EQ(testing::read_text_file(data_ / "data_version"), "1");
  EXPECT_NE(daily_log().find("[data_version] purged: "), std::string::npos);
}

TEST_F(WebApiBootstrap, GarbageLoginIsClearedAtRestore) {
  // With the current version already recorded, the version check purges nothing, and the unusable
  // login gets as far as the restore step, which logs a different line.
  testing::write_text_file(data_ / "data_version", "1");
  testing::write_text_file(data_ / "global" / "auth" / "cloud_auth", "garbage");
  start();
  EXPECT_FALSE(fs::exists(data_ / "global" / "auth" / "cloud_auth"));
  EXPECT_NE(daily_log().find("Failed to restore cloud auth, clearing persisted file (will force re-login): "),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo::web_api
