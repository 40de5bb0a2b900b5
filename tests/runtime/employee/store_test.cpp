/*
 * Runs the employee store against real files in a temporary folder: listing, loading, run times,
 * file replacement, deletion and opening. Tests plant employee.json texts, call the store's
 * functions through a handle on the employees and cache folders, then check both the result and
 * what is left on disk. Reading is not passive here, since a load or listing may rewrite a record,
 * so several tests compare file text or write times around a call. Steps within a test build on
 * each other, because files from earlier steps stay until the fixture's temporary folder goes.
 */
#include "runtime/employee/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "platform/files.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_store.h"
#include "storage/current_user_storage.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// Builds a record in compact JSON, with the one time used for both createdAt and updatedAt. The
// extra text is spliced in unescaped just before the closing brace, so it must begin with a comma,
// as in ,"cronEnabled":false.
std::string record_text(const std::string& id, const std::string& created, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"n","role":"r","description":"d","avatar":"a","toolWhitelist":[],)" +
         R"("timezone":"Asia/Shanghai","resourceConfig":{},"createdAt":")" + created + R"(","updatedAt":")" +
         created + "\"" + extra + "}";
}

// Gives each test its own temporary folder with an employees folder and a template cache side by
// side. Neither is created up front, so a test can also look at the state before anything exists.
class EmployeeStoreOps : public ::testing::Test {
 protected:
  fs::path employees() const { return tmp_.path() / "user" / "employees"; }
  fs::path cache() const { return tmp_.path() / "cache"; }
  // Returns a new handle on each call. A test that changes a handle, as the deletion test does
  // with tree_remover, has to keep it in a local variable.
  EmployeeStore store() const { return EmployeeStore(employees(), cache()); }
  void put(const std::string& folder, const std::string& text) {
    write_text_file(employees() / folder / "employee.json", text);
  }
  // Returns the ids in listing order. A failed listing is reported as a test failure and gives an
  // empty vector, so an expected empty list cannot hide an error. The message is only evaluated
  // when the check fails, so error() is not called on a good result.
  std::vector<std::string> listed_ids() {
    auto all = load_all_employees(store());
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> ids;
    if (all)
      for (const auto& r : *all) ids.push_back(r.id);
    return ids;
  }

  testing::TempDir tmp_;
};

// Covers what a listing leaves out, how it orders the rest, and the one kind of broken file that
// makes it fail as a whole.
TEST_F(EmployeeStoreOps, ListingSkipsCorruptFilesAndSortsByCreationThenId) {
  EXPECT_TRUE(listed_ids().empty());  // no employees folder yet
  // This record and the one in other-folder name the same instant, once with Z and once with
  // +00:00. The creation times therefore tie and the id decides, which puts emp-a before emp-b
  // although it was written later.
  put("emp-b", record_text("emp-b", "2026-01-02T00:00:00Z"));
  put("emp-bad", R"({"id": "emp-bad", "name": )");
  put("other-folder", record_text("emp-a", "2026-01-02T00:00:00+00:00"));  // listed under the file's id
  fs::create_directories(employees() / "no-record");
  write_text_file(employees() / "plain-file", "x");
  // The capture has to exist before the listing that produces the warning.
  testing::ProcessLog log("app_lib::runtime::employee");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"emp-a", "emp-b"}));
  const std::string warning =
      "[EmployeeStore] failed to parse " + (employees() / "emp-bad" / "employee.json").string() + ": ";
  // Polls for the message, so the test does not depend on it being there the moment the listing
  // returns.
  ASSERT_TRUE(test::wait_until([&] { return !log.messages_with(warning).empty(); })) << "no parse warning";
  // Only the file that does not parse is worth a message; the folder without a record and the
  // plain file are passed over silently.
  EXPECT_EQ(log.messages_with("[EmployeeStore]").size(), 1u);

  // One millisecond before the start of 2026 is earlier than both other records, so emp-0 leads by
  // time and not by its id.
  put("emp-0", record_text("emp-0", "2025-12-31T23:59:59.999Z"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"emp-0", "emp-a", "emp-b"}));
  // Loading the same broken record by id returns the parse error that the listing only logged.
  auto bad = load_employee(store(), "emp-bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("EOF while parsing")) << bad.error().message();

  // A lone E9 byte followed by a quote is not valid UTF-8. Unlike bad JSON, which costs one entry,
  // this makes the listing itself return an error.
  write_text_file(employees() / "emp-latin1" / "employee.json", "{\"id\": \"caf\xE9\"}");
  EXPECT_FALSE(load_all_employees(store())) << "a file that is not UTF-8 fails the whole listing";
}

// An id must be a single plain name before it is used as a folder. For other ids, loading and
// recording a run fail, while deleting reports success and removes nothing.
TEST_F(EmployeeStoreOps, IdsThatAreNoPlainNameReachNothingOutsideTheFolder) {
  put("emp-1", record_text("emp-1", "2026-01-01T00:00:00Z"));
  // A record one level up, where "../x" would lead.
  write_text_file(employees().parent_path() / "x" / "employee.json",
                  record_text("x", "2026-01-01T00:00:00Z"));
  // The empty id and "." would lead to the employees folder itself, and the last id would resolve
  // to the existing emp-1, so a lookup that merely normalised the path would find a record there.
  for (std::string id : {"../x", "..", ".", "", "a/b", "a\\b", "c:x", "emp-1/../emp-1"}) {
    auto loaded = load_employee(store(), id);
    ASSERT_FALSE(loaded) << id;
    // The id appears in the message exactly as passed, and the wording is the same as for a
    // well-formed id that has no record.
    EXPECT_EQ(loaded.error().message(), "employee not found: " + id);
    EXPECT_FALSE(record_last_run(store(), id, std::chrono::system_clock::now())) << id;
    EXPECT_TRUE(delete_employee(store(), id)) << id;
  }
  // Deletion answered success for each id above, so only these two checks show that it touched
  // neither the planted record nor emp-1.
  EXPECT_TRUE(fs::exists(employees().parent_path() / "x" / "employee.json"));
  EXPECT_TRUE(fs::exists(employees() / "emp-1" / "employee.json"));
  EXPECT_EQ(load_employee(store(), "missing").error().message(), "employee not found: missing");
}

// Loading and listing both change an outdated record and save the result. A record that needs no
// change must not be written, which the last check reads from the file time.
TEST_F(EmployeeStoreOps, ReadsBringRecordsUpToDateAndWriteThemBack) {
  // Two things here are out of date: the paused lifecycle, and a templateId without a stamped
  // template reference. The first can be settled at once, the second only when the cache holds a
  // snapshot of tpl.
  put("emp-p", record_text("emp-p", "2026-01-01T00:00:00Z",
                           R"(,"lifecycle":"paused","nextRunAt":"2026-02-01T01:00:00Z","templateId":"tpl")"));
  auto first = load_employee(store(), "emp-p");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->lifecycle, EmployeeLifecycle::Active);
  EXPECT_FALSE(first->template_ref);  // nothing cached yet
  // The text searched for has a space after each colon, which record_text never writes, so a match
  // also proves that the store saved the file. The planned run time survives the change.
  const std::string rewritten = read_text_file(employees() / "emp-p" / "employee.json");
  EXPECT_NE(rewritten.find(R"("lifecycle": "active")"), std::string::npos);
  EXPECT_NE(rewritten.find(R"("nextRunAt": "2026-02-01T01:00:00Z")"), std::string::npos);

  TemplateSnapshot snapshot;
  snapshot.template_id = "tpl";
  snapshot.version = "1.0.0";
  snapshot.name = "写手";
  // From here the cache has a version of tpl, so the next read can fill in the reference that the
  // first load had to leave empty.
  ASSERT_TRUE(write_template_snapshot(cache(), snapshot));
  auto stamped = load_all_employees(store());
  ASSERT_TRUE(stamped && stamped->size() == 1u);
  ASSERT_TRUE((*stamped)[0].template_ref);
  EXPECT_EQ((*stamped)[0].template_ref->version, "1.0.0");
  const auto file = employees() / "emp-p" / "employee.json";
  // Taken after the listing has saved the reference, so any later change of this time would come
  // from the load below.
  const auto written_at = fs::last_write_time(file);
  EXPECT_NE(read_text_file(file).find(R"("source": "cache")"), std::string::npos);
  auto again = load_employee(store(), "emp-p");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->template_ref, (*stamped)[0].template_ref);
  EXPECT_EQ(fs::last_write_time(file), written_at) << "an up-to-date record is not written again";
}

// Putting a claimed fire time back works only if the record still has the updatedAt the caller saw
// and is neither archived nor switched off. A refusal is a successful call that answers false,
// whereas a missing record is an error.
TEST_F(EmployeeStoreOps, RunsAreRecordedAndClaimedFireTimesPutBackOnlyWhenNothingChanged) {
  const std::string updated = "2026-01-01T00:00:00Z";
  put("emp-1", record_text("emp-1", updated));
  put("emp-archived", record_text("emp-archived", updated, R"(,"lifecycle":"archived")"));
  put("emp-off", record_text("emp-off", updated, R"(,"cronEnabled":false)"));
  const auto fire = *parse_rfc3339("2026-03-01T01:00:00Z");
  const auto expected = *parse_rfc3339(updated);
  struct Case {
    const char* id;
    UtcTime expected_updated;
    bool restored;
  };
  // The order matters: the accepted case comes last because it moves emp-1's updatedAt, after
  // which the expected time would no longer match. The first case is off by a single second and is
  // already refused.
  for (const auto& c : std::vector<Case>{{"emp-1", expected + std::chrono::seconds(1), false},
                                         {"emp-archived", expected, false},
                                         {"emp-off", expected, false},
                                         {"emp-1", expected, true}}) {
    // Comparing the whole text shows that a refusal saves nothing at all, not even a new
    // updatedAt.
    const std::string before = read_text_file(employees() / c.id / "employee.json");
    auto restored = restore_employee_occurrence(store(), c.id, fire, c.expected_updated);
    ASSERT_TRUE(restored) << c.id;
    EXPECT_EQ(*restored, c.restored) << c.id;
    if (!c.restored) {
      EXPECT_EQ(read_text_file(employees() / c.id / "employee.json"), before) << c.id;
    }
  }
  auto after = read_employee_file(store(), "emp-1");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->next_run_at);
  EXPECT_EQ(after->next_run_at->at, fire);
  // The restore counts as a change of its own, so a second one with the same expected time would
  // find a different updatedAt.
  EXPECT_GT(after->updated_at.at, expected);

  auto ran = record_last_run(store(), "emp-1", fire);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(read_employee_file(store(), "emp-1")->last_run_at, Instant{fire});
  // This checks the result itself and not the flag inside it: without a record the call fails
  // instead of answering false.
  EXPECT_FALSE(restore_employee_occurrence(store(), "gone", fire, expected));
}

// A file is replaced by writing a .tmp sibling and renaming it over the target. Each half of the
// test blocks one of the two steps and checks the error text and what stays on disk.
TEST_F(EmployeeStoreOps, AFailedReplacementKeepsTheOldFile) {
  const fs::path folder = employees() / "emp-1";
  put("emp-1", record_text("emp-1", "2026-01-01T00:00:00Z"));
  // A folder where the temporary file goes: the write fails and employee.json stays.
  fs::create_directories(folder / "employee.json.tmp" / "held");
  auto st = replace_file_via_tmp(folder / "employee.json", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write tmp: " + (folder / "employee.json.tmp").string());
  fs::remove_all(folder / "employee.json.tmp");
  // A non-empty folder where the target goes: the rename fails and the temporary file stays.
  const fs::path target = folder / "blocked.json";
  fs::create_directories(target / "held");
  st = replace_file_via_tmp(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename tmp \u2192 " + target.string());
  // After a failed rename the new text is still in the temporary file; it is not cleaned up.
  EXPECT_EQ(read_text_file(folder / "blocked.json.tmp"), "new");
  EXPECT_TRUE(fs::is_directory(target / "held"));
  // Neither failure harmed the original record.
  EXPECT_TRUE(load_employee(store(), "emp-1"));
}

// Replaces the step that removes the folder with one that fails a set number of times, to count
// the attempts and see which errors end them.
TEST_F(EmployeeStoreOps, DeletionTakesUpToThreeAttempts) {
  struct Case {
    std::vector<int> failures;  // the OS error of each failing attempt before one that succeeds
    bool succeeds;
    std::size_t attempts;
  };
  // Two EBUSY errors use attempts one and two, and the third removes the folder. A third EBUSY
  // leaves no attempt, so deletion fails. ENOENT ends at once as a success, since the folder being
  // gone is the wanted outcome.
  const std::vector<Case> cases = {
      {{}, true, 1},
      {{EBUSY, EBUSY}, true, 3},
      {{ENOENT}, true, 1},  // the folder went away meanwhile
      {{EBUSY, EBUSY, EBUSY}, false, 3},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a successful deletion takes the record with it.
    put("emp-d", record_text("emp-d", "2026-01-01T00:00:00Z"));
    auto handle = store();
    std::size_t calls = 0;
    handle.tree_remover = [&](const fs::path& folder) -> Status {
      EXPECT_EQ(folder, employees() / "emp-d");
      // The comparison uses the count before the increment, hence the index calls - 1. With two
      // failures, calls one and two return entries 0 and 1, and the third finds 2 < 2 false and
      // really removes the folder.
      if (calls++ < c.failures.size()) return fail(platform::os_error(c.failures[calls - 1]));
      return platform::remove_tree(folder);
    };
    EXPECT_EQ(static_cast<bool>(delete_employee(handle, "emp-d")), c.succeeds);
    EXPECT_EQ(calls, c.attempts);
    // The ENOENT case and the failing case never reach the real removal, so their folder is still
    // there and must go before the next round.
    fs::remove_all(employees() / "emp-d");
  }
  EXPECT_TRUE(delete_employee(store(), "never-there"));
}

// The lock belongs to the folder and not to a handle, so separately built handles on one folder
// exclude each other.
TEST_F(EmployeeStoreOps, HandlesOnOneFolderShareOneLockAndSignedOutOpensNothing) {
  // Appending an empty name adds a trailing separator. The two spellings must still give the same
  // lock object, while a different folder gets its own.
  EXPECT_EQ(employee_folder_lock(employees()).get(), employee_folder_lock(employees() / "").get());
  EXPECT_NE(employee_folder_lock(employees()).get(), employee_folder_lock(cache()).get());
  storage::CurrentUserStorage signed_out(tmp_.path() / "home");
  auto opened = open_employee_store(signed_out);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "未登录");
  // The refused opening must not leave a users folder behind.
  EXPECT_FALSE(fs::exists(tmp_.path() / "home" / "users"));
}

}  // namespace
}  // namespace tarvo::runtime::employee
