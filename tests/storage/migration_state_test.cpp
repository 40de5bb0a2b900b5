/*
 * Pins how the migration state file is read and written, and what its lock does after a writer
 * failed. The reader turns a missing or malformed file into a state with an empty "migrations"
 * object, so callers can index it without checks, but reports text that is not UTF-8. The writer
 * produces sorted, indented text and leaves the old file in place when it fails. The last test
 * runs the user migration and the clean-up against a poisoned lock.
 */
#include "storage/migration_state.h"

#include <gtest/gtest.h>

#include "storage/migration_root_cleanup.h"
#include "storage/migration_user_scope.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using nlohmann::json;

class MigrationState : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path path() const { return tarvo_home() / "global" / "state.json"; }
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
  // A top level that is not an object is replaced as a whole, while an object with a bad
  // "migrations" loses only that value and keeps its other keys. A leading byte order mark is
  // skipped.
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
    write_text_file(path(), c.content);
    auto state = read_migration_state(path());
    ASSERT_TRUE(state) << c.content;
    EXPECT_EQ(*state, c.expected) << c.content;
  }
  write_text_file(path(), "{\"migrations\":\"\xff\"}");
  EXPECT_FALSE(read_migration_state(path())) << "a file that is not UTF-8 is an error";
}

TEST_F(MigrationState, WriterSortsKeysAtEveryLevel) {
  json value = json::object();
  // claimedBy goes in before claimedAt, and migrations before globalSkills, the reverse of the
  // expected text.
  value["migrations"]["legacyRootClaim"]["claimedBy"] = "t_1__u_2";
  value["migrations"]["legacyRootClaim"]["claimedAt"] = "2025-01-02T03:04:05+00:00";
  value["globalSkills"] = json::object();
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_migration_state(path(), value));
  EXPECT_EQ(read_text_file(path()),
            "{\n"
            "  \"globalSkills\": {},\n"
            "  \"migrations\": {\n"
            "    \"legacyRootClaim\": {\n"
            "      \"claimedAt\": \"2025-01-02T03:04:05+00:00\",\n"
            "      \"claimedBy\": \"t_1__u_2\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(tarvo_home() / "global" / "state.json.tmp"));
}

TEST_F(MigrationState, FailedWriteLeavesThePreviousFile) {
  write_text_file(path(), R"({"migrations":{"old":true}})");
  // A non-empty folder at the temporary name keeps the temporary file from being created, so the
  // write fails before the real file is touched.
  fs::create_directories(tarvo_home() / "global" / "state.json.tmp" / "x");
  EXPECT_FALSE(write_migration_state(path(), json{{"migrations", {{"new", true}}}}));
  EXPECT_EQ(read_text_file(path()), R"({"migrations":{"old":true}})");
}

// A writer that failed while holding the state lock stops every later read-modify-write.
TEST_F(MigrationState, APoisonedLockStopsTheWriters) {
  // Gives the migration something to copy, so that it gets as far as needing the lock.
  write_text_file(tarvo_home() / "index.json", "{}");
  migration_state_lock().poison();
  auto claim = migrate_user_scope(tarvo_home(), tarvo_home() / "users" / "t_1__u_1", "t_1__u_1", path());
  // Taken now because the test writes the same file itself in the next step.
  const bool state_written = fs::exists(path());
  // The claim is years past the grace period, so only the lock can stop the clean-up.
  write_text_file(
      path(),
      R"({"migrations":{"legacyRootClaim":{"claimedAt":"2020-01-01T00:00:00+00:00","claimedBy":"x"}}})");
  auto cleanup = cleanup_legacy_root(tarvo_home(), path());
  const std::string after_cleanup = read_text_file(path());
  // The lock is shared with other tests in the process. It is cleared before the first ASSERT,
  // since a failing ASSERT returns early and would leave it poisoned.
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
