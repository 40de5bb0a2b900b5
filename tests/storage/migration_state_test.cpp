#include "storage/migration_state.h"

#include <gtest/gtest.h>

#include "storage/migration_root_cleanup.h"
#include "storage/migration_user_scope.h"
#include "storage/storage_test_env.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MigrationState : public test::StorageTest {
 protected:
  fs::path path() const { return home_ / "global" / "state.json"; }
};

TEST_F(MigrationState, MissingFileReadsEmptyAndCreatesNothing) {
  auto state = read_migration_state(path());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (json{{"migrations", json::object()}}));
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(MigrationState, LenientReader) {
  struct Case {
    std::string content;
    json expected;
  };
  const Case cases[] = {
      {"[1,2]", json{{"migrations", json::object()}}},
      {"not json", json{{"migrations", json::object()}}},
      {"null", json{{"migrations", json::object()}}},
      {"\"text\"", json{{"migrations", json::object()}}},
      {R"({"migrations":5,"globalSkills":{"x":1}})",
       json{{"migrations", json::object()}, {"globalSkills", {{"x", 1}}}}},
      {R"({"migrations":{"a":true}})", json{{"migrations", {{"a", true}}}}},
      {"\xEF\xBB\xBF{\"migrations\":{}}", json{{"migrations", json::object()}}},
  };
  for (const Case& c : cases) {
    write(path(), c.content);
    auto state = read_migration_state(path());
    ASSERT_TRUE(state) << c.content;
    EXPECT_EQ(*state, c.expected) << c.content;
  }
  write(path(), "{\"migrations\":\"\xff\"}");
  EXPECT_FALSE(read_migration_state(path())) << "a file that is not UTF-8 is an error";
}

TEST_F(MigrationState, WriterSortsKeysAtEveryLevel) {
  json value = json::object();
  value["migrations"]["legacyRootClaim"]["claimedBy"] = "t_1__u_2";
  value["migrations"]["legacyRootClaim"]["claimedAt"] = "2025-01-02T03:04:05+00:00";
  value["globalSkills"] = json::object();
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_migration_state(path(), value));
  EXPECT_EQ(read(path()),
            "{\n"
            "  \"globalSkills\": {},\n"
            "  \"migrations\": {\n"
            "    \"legacyRootClaim\": {\n"
            "      \"claimedAt\": \"2025-01-02T03:04:05+00:00\",\n"
            "      \"claimedBy\": \"t_1__u_2\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(home_ / "global" / "state.json.tmp"));
}

TEST_F(MigrationState, FailedWriteLeavesThePreviousFile) {
  write(path(), R"({"migrations":{"old":true}})");
  fs::create_directories(home_ / "global" / "state.json.tmp" / "x");
  EXPECT_FALSE(write_migration_state(path(), json{{"migrations", {{"new", true}}}}));
  EXPECT_EQ(read(path()), R"({"migrations":{"old":true}})");
}

// A writer that failed while holding the state lock stops every later read-modify-write.
TEST_F(MigrationState, APoisonedLockStopsTheWriters) {
  write(home_ / "index.json", "{}");
  migration_state_lock().poison();
  auto claim = migrate_user_scope(home_, home_ / "users" / "t_1__u_1", "t_1__u_1", path());
  const bool state_written = fs::exists(path());
  write(path(),
        R"({"migrations":{"legacyRootClaim":{"claimedAt":"2020-01-01T00:00:00+00:00","claimedBy":"x"}}})");
  auto cleanup = cleanup_legacy_root(home_, path());
  const std::string after_cleanup = read(path());
  migration_state_lock().lock_recover().guard.clear_poison();
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().message(), "poisoned lock: another task failed inside");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().message(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(state_written);
  EXPECT_EQ(after_cleanup.find("legacyRootArchived"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::storage
