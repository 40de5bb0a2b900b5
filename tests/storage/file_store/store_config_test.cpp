// The store configuration map: reads with backup recovery and writes under the writer mutex.
#include <thread>

#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/store_config.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// The tests look at config.json directly as well as through the store, since what a read or a
// failed write leaves on disk is part of the behaviour.
class StoreConfig : public test::StoreTest {
 protected:
  fs::path config() { return root_ / "config.json"; }
};

// A missing file reads as an empty map, not as an error, and a lone backup does not bring old
// values back.
TEST_F(StoreConfig, ReadsOfAMissingFileCreateNothing) {
  FileStore store(root_);
  EXPECT_EQ(store.get_config_value("workspacePath").value(), std::nullopt);
  EXPECT_TRUE(store.read_config().value().empty());
  write_bytes(root_ / "config.json.bak", R"({"a":"b"})");
  EXPECT_TRUE(store.read_config().value().empty()) << "the backup counts only beside a main file";
  EXPECT_FALSE(exists(config()));
}

TEST_F(StoreConfig, WritesKeepOneGenerationOfBackup) {
  FileStore store(root_);
  // Removing an absent key still succeeds and writes the file, here as an empty map.
  ASSERT_TRUE(store.remove_config_value("absent"));
  EXPECT_EQ(read_bytes(config()), "{}");
  ASSERT_TRUE(store.set_config_value("workspacePath", "/first"));
  ASSERT_TRUE(store.set_config_value("workspacePath", "/second"));
  EXPECT_EQ(store.get_config_value("workspacePath").value(), "/second");
  // The backup holds the state just before the last write, so it has "/first" while the main file
  // has "/second".
  EXPECT_EQ(read_bytes(root_ / "config.json.bak"), "{\n  \"workspacePath\": \"/first\"\n}");
  ASSERT_TRUE(store.set_config_value("apiKey:openai", "k1"));
  ASSERT_TRUE(store.set_config_value("ApiKey:other", "k2"));
  ASSERT_TRUE(store.set_config_value("apiKey", "k3"));
  // The prefix is case-sensitive and includes the colon, so "ApiKey:other" and the bare "apiKey"
  // stay out. The empty prefix matches all four keys, workspacePath included.
  EXPECT_EQ(store.list_config_with_prefix("apiKey:").value(), (StoreConfigMap{{"apiKey:openai", "k1"}}));
  EXPECT_EQ(store.list_config_with_prefix("").value().size(), 4u);
  ASSERT_TRUE(store.remove_config_value("apiKey"));
  EXPECT_EQ(store.get_config_value("apiKey").value(), std::nullopt);
}

// One number among the values makes the whole map unreadable; the valid entries are not served
// alone. A backup is held to the same rule.
TEST_F(StoreConfig, ANonTextValueInvalidatesTheWholeFile) {
  FileStore store(root_);
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    bool served;
  };
  for (const Case& c : {Case{"with_backup", R"({"workspacePath":"/ok"})", true},
                        Case{"without_backup", {}, false}, Case{"bad_backup", R"({"n":1})", false}}) {
    SCOPED_TRACE(c.name);
    // Clears the backup of the case before, or "without_backup" would find one and recover.
    fs::remove(root_ / "config.json.bak");
    write_bytes(config(), R"({"workspacePath":"/x","count":3})");
    if (c.backup) write_bytes(root_ / "config.json.bak", *c.backup);
    auto read = store.read_config();
    EXPECT_EQ(read.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(read->at("workspacePath"), "/ok");
      EXPECT_EQ(read_bytes(config()), *c.backup) << "the backup is copied back";
      continue;
    }
    EXPECT_NE(read.error().message().find("File corrupted and no backup available: " + q(config())),
              std::string::npos);
    // A write starts by reading the current map, so it fails too and leaves the damaged file as it
    // was.
    EXPECT_FALSE(store.set_config_value("k", "v"));
    EXPECT_EQ(read_bytes(config()), R"({"workspacePath":"/x","count":3})") << "a failed read writes nothing";
  }
}

// Each write rewrites the whole map, so an unlocked read and write would drop keys of other
// threads. Four threads with ten distinct keys each must leave 40.
TEST_F(StoreConfig, ConcurrentWritersLoseNothing) {
  FileStore store(root_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(store.set_config_value(std::to_string(t) + "-" + std::to_string(i), "v"));
    });
  // Joining comes before the count, and before the threads and the store they refer to are
  // destroyed.
  for (auto& w : writers) w.join();
  EXPECT_EQ(store.read_config().value().size(), 40u);
}

// Creating the folders can be repeated, but a plain file in the place of the cognitive folder is
// an error that also fails the open.
TEST_F(StoreConfig, CognitiveFoldersAndAFileInTheWay) {
  ASSERT_TRUE(ensure_cognitive_dirs(root_));
  EXPECT_TRUE(fs::is_directory(shared_cognitive_dir(root_) / "daily"));
  EXPECT_TRUE(fs::is_directory(shared_cognitive_dir(root_) / "archive"));
  ASSERT_TRUE(ensure_cognitive_dirs(root_)) << "existing folders are no failure";
  const fs::path other = dir_.path() / "other";
  write_bytes(other / "shared" / "cognitive", "a file");
  EXPECT_FALSE(ensure_cognitive_dirs(other));
  EXPECT_FALSE(FileStore::open(other));
}

}  // namespace
}  // namespace tarvo::storage::file_store
