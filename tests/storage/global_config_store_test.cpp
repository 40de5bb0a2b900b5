/*
 * Tests a key-value store that keeps its entries as strings in config.json and the cloud_auth
 * entry in a file of its own under auth. Each test opens a store on a folder of the fresh home,
 * changes it through set and remove or by writing the files directly, and checks both get and the
 * bytes on disk. Reading has three outcomes that must stay apart: a value, success without a
 * value, and an error. Updates rewrite config.json through config.json.tmp under a lock shared by
 * the stores of one folder.
 */
#include "storage/global_config_store.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

class GlobalConfig : public tarvo::testing::FreshHomeTest {
 protected:
  // Hides the base fixture's root(), so a test that needs the outer folder writes
  // FreshHomeTest::root().
  fs::path root() const { return tarvo_home() / "global"; }
};

TEST_F(GlobalConfig, SetThenGetOnAnEmptyHome) {
  auto store = GlobalConfigStore::open(root());
  EXPECT_TRUE(fs::is_directory(root() / "auth"));
  auto none = store.get("log_level");
  ASSERT_TRUE(none);
  // An absent key is a success that holds no value. An error is kept for a file that cannot be
  // read as text.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store.set("log_level", "debug"));
  auto parsed = nlohmann::json::parse(read_text_file(root() / "config.json"));
  EXPECT_EQ(parsed, (nlohmann::json{{"log_level", "debug"}}));
  EXPECT_EQ(read_text_file(root() / "config.json"), "{\n  \"log_level\": \"debug\"\n}");
  // A second store sees the value, so it comes from the disk and not from the memory of the first.
  EXPECT_EQ(GlobalConfigStore::open(root()).get("log_level")->value_or(""), "debug");
  EXPECT_FALSE(fs::exists(root() / "config.json.tmp"));
}

TEST_F(GlobalConfig, CloudAuthLivesInItsOwnFile) {
  auto store = GlobalConfigStore::open(root());
  // The line feed at the end has to survive: the text is stored and returned as it is, with no
  // JSON around it.
  ASSERT_TRUE(store.set("cloud_auth", "nonce:cipher\n"));
  EXPECT_FALSE(fs::exists(root() / "config.json")) << "cloud_auth touched config.json";
  EXPECT_EQ(read_text_file(root() / "auth" / "cloud_auth"), "nonce:cipher\n");
  EXPECT_EQ(store.get("cloud_auth")->value_or("?"), "nonce:cipher\n");

  ASSERT_TRUE(store.set("log_level", "warn"));
  EXPECT_EQ(read_text_file(root() / "config.json").find("cloud_auth"), std::string::npos);
  EXPECT_EQ(read_text_file(root() / "auth" / "cloud_auth"), "nonce:cipher\n");

  ASSERT_TRUE(store.remove("cloud_auth"));
  EXPECT_FALSE(fs::exists(root() / "auth" / "cloud_auth"));
  EXPECT_FALSE(store.get("cloud_auth")->has_value());
  EXPECT_TRUE(store.remove("cloud_auth")) << "removing a missing login must succeed";
  EXPECT_EQ(store.get("log_level")->value_or(""), "warn");

  // For cloud_auth the file's existence decides: an empty file is an empty value, and only a
  // missing file means no value. A leading byte order mark is dropped on reading.
  write_text_file(root() / "auth" / "cloud_auth", "");
  auto empty = store.get("cloud_auth");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");
  write_text_file(root() / "auth" / "cloud_auth", "\xEF\xBB\xBFtext");
  EXPECT_EQ(store.get("cloud_auth")->value_or(""), "text");
}

TEST_F(GlobalConfig, LenientReading) {
  struct Case {
    std::string content;
    std::optional<std::string> log_level;
  };
  // The file has to be one JSON object whose values are all strings. Otherwise it counts as empty,
  // so even a correct log_level beside n or o is not found.
  const Case cases[] = {
      {R"({"log_level":"info"})", std::string("info")},
      {"\xEF\xBB\xBF{\"log_level\":\"trace\"}", std::string("trace")},
      {R"({"log_level":"info","n":1})", std::nullopt},  // a number value: the whole file counts as empty
      {R"({"log_level":"info","o":{}})", std::nullopt},
      {R"(["log_level"])", std::nullopt},
      {R"({"log_level":"info"} trailing)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  auto store = GlobalConfigStore::open(root());
  for (const Case& c : cases) {
    write_text_file(root() / "config.json", c.content);
    auto got = store.get("log_level");
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.log_level) << c.content;
  }
}

TEST_F(GlobalConfig, RemoveAlwaysRewrites) {
  auto store = GlobalConfigStore::open(root());
  ASSERT_TRUE(store.remove("absent"));
  // Removing a key that is not there still writes the file, which here creates it with an empty
  // object.
  EXPECT_EQ(read_text_file(root() / "config.json"), "{}");
  ASSERT_TRUE(store.set("a", "1"));
  ASSERT_TRUE(store.set("b", "2"));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(nlohmann::json::parse(read_text_file(root() / "config.json")), (nlohmann::json{{"b", "2"}}));
}

TEST_F(GlobalConfig, UnreadableFileIsAnErrorAndNothingIsWritten) {
  auto store = GlobalConfigStore::open(root());
  // The byte FF makes the file invalid UTF-8, which is an error and not the lenient empty reading.
  // set and remove must stop there, or they would replace content they could not read.
  write_text_file(root() / "config.json", "{\"a\":\"\xff\"}");
  EXPECT_FALSE(store.get("a"));
  EXPECT_FALSE(store.set("b", "1"));
  EXPECT_FALSE(store.remove("a"));
  EXPECT_EQ(read_text_file(root() / "config.json"), "{\"a\":\"\xff\"}");
}

TEST_F(GlobalConfig, FailedMoveLeavesTheOldFile) {
  auto store = GlobalConfigStore::open(root());
  ASSERT_TRUE(store.set("a", "1"));
  // A folder that is not empty occupies the temporary's path, so the update fails before
  // config.json is touched and the old value 1 remains.
  fs::create_directories(root() / "config.json.tmp" / "blocker");  // the temporary cannot be created
  EXPECT_FALSE(store.set("a", "2"));
  EXPECT_EQ(store.get("a")->value_or(""), "1");
}

TEST_F(GlobalConfig, OpenIgnoresFolderFailures) {
  // A regular file stands where the parent folder should be. open still returns a store, get finds
  // no value, and the failure shows only when set has to write, for either kind of key.
  write_text_file(FreshHomeTest::root() / "file", "x");
  auto store = GlobalConfigStore::open(FreshHomeTest::root() / "file" / "global");
  auto got = store.get("k");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(store.set("k", "v"));
  EXPECT_FALSE(store.set("cloud_auth", "v"));
}

// Store values opened separately on one folder share its lock: no update is lost and the shared
// temporary is never written by two at once.
TEST_F(GlobalConfig, SeparateStoreValuesOnOneFolderDoNotLoseWrites) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Odd threads open the folder plainly, even ones with a slash at the end, so both
        // spellings must lead to the same lock. An update reads the whole file and writes it back,
        // so two at once without the lock could drop each other's keys.
        auto store = GlobalConfigStore::open(t % 2 ? root() : fs::path(root().string() + "/"));
        EXPECT_TRUE(store.set("k" + std::to_string(t) + "_" + std::to_string(k), "v"));
      }
    });
  for (auto& th : threads) th.join();
  auto parsed = nlohmann::json::parse(read_text_file(root() / "config.json"));
  // Each name holds both the thread and the key number, so all are distinct: 6 * 15 = 90 entries,
  // and a smaller count means a lost update.
  EXPECT_EQ(parsed.size(), static_cast<std::size_t>(kThreads * kKeys));
}

}  // namespace
}  // namespace tarvo::storage
