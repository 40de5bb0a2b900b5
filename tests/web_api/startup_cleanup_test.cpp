/*
 * Tests for the sweeps that a web API start runs over a data home: aged clipboard files, leftover
 * run locks and uploads that no file index names, together with the clean stop record and the
 * stored keep-awake setting. A case builds a small tree in a fresh temporary folder, calls the
 * function under test and compares the returned count with what is left on disk. Where age
 * matters, the test passes its own clock value or cut, so the limits are checked to the second.
 * Where log lines matter, the capture opens after the tree is built, just before the call.
 */
#include "web_api/startup_cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "web_api/host_services.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session mismatch lines show only the first eight characters of this, 0f1e2d3c.
constexpr const char* kSession = "0f1e2d3c-4b5a-4968-8776-655443322110";

// A partial match lets a test leave open the end of a line, such as the reason given after "failed
// to read file index for conversation c2: ".
bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class StartupCleanup : public ::testing::Test {
 protected:
  // Always writes into the data home's own conversations folder. The conversation folder comes
  // into being with the lock, so no test has to create it first.
  fs::path write_lock(const std::string& id, const std::string& content) {
    const fs::path lock = root_ / "conversations" / id / "run.lock";
    testing::write_text_file(lock, content);
    return lock;
  }
  // Writes the file index of one conversation. The store root is a parameter because an account's
  // store lies below the data home, under users, while the stored paths stay relative to the data
  // home in both cases. Entries get the ids f1, f2 and so on; apart from the id, only the stored
  // path and the file name taken from it differ.
  void index(const fs::path& store_root, const std::string& conversation,
             const std::vector<std::string>& stored) {
    nlohmann::json files = nlohmann::json::array();
    int n = 0;
    for (const auto& path : stored) {
      files.push_back({{"id", "f" + std::to_string(++n)},
                       {"source", "upload"},
                       {"fileName", fs::path(path).filename().string()},
                       {"storedPath", path},
                       {"fileType", "image/png"},
                       {"fileSize", 3},
                       {"uploadedAt", "2026-01-01T00:00:00+00:00"},
                       {"createdAt", "2026-01-01T00:00:00+00:00"}});
    }
    testing::write_text_file(store_root / "conversations" / conversation / "file_index.json",
                             nlohmann::json{{"files", files}}.dump());
  }
  // Places a file below uploads and returns its full path. No index names it until a test calls
  // index() with "uploads/" before the same relative path, so by itself it is an orphan.
  fs::path upload(const std::string& relative) {
    testing::write_text_file(root_ / "uploads" / relative, "png");
    return root_ / "uploads" / relative;
  }
  testing::TempDir temp_;
  // Built from temp_, so it has to be declared after it. The fixture does not create the folder
  // itself; a test that needs it empty makes it.
  const fs::path root_ = temp_.path() / "data";
};

TEST_F(StartupCleanup, ClipboardDropsOnlyPlainFilesOlderThanAWeek) {
  const fs::path dir = clipboard_temp_dir(root_);
  EXPECT_EQ(dir, root_ / "tmp" / "clipboard");
  // One clock reading serves both for the file times and for the call, so the time the test itself
  // takes cannot push a file over the limit.
  const auto now = fs::file_time_type::clock::now();
  testing::write_text_file(dir / "old.png", "x");
  testing::write_text_file(dir / "young.png", "x");
  testing::write_text_file(dir / "folder" / "inner.png", "x");
  testing::write_text_file(temp_.path() / "target.png", "x");
  // The link's target gets an old time below, and setting a time through the link's target is what
  // a check that follows links would see. Link and target must both survive.
  fs::create_symlink(temp_.path() / "target.png", dir / "link.png");
  // One second past the limit goes, one second short of it stays.
  fs::last_write_time(dir / "old.png", now - kClipboardMaxAge - 1s);
  fs::last_write_time(dir / "young.png", now - kClipboardMaxAge + 1s);
  // Set after inner.png was created, because adding an entry renews the folder's own time. Folder
  // and content are both 30 days old, yet the sweep neither removes the folder nor descends into
  // it.
  fs::last_write_time(dir / "folder", now - 30 * 24h);
  fs::last_write_time(dir / "folder" / "inner.png", now - 30 * 24h);
  fs::last_write_time(temp_.path() / "target.png", now - 30 * 24h);

  EXPECT_EQ(clean_clipboard_temp_dir(root_, now), 1u);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "young.png"));
  EXPECT_TRUE(fs::exists(dir / "folder" / "inner.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_TRUE(fs::exists(temp_.path() / "target.png"));
}

TEST_F(StartupCleanup, CharacterBoundaryCut) {
  // The limit counts bytes, and a text shorter than it comes back whole.
  EXPECT_EQ(cut_at_char_boundary("abc", 8), "abc");
  EXPECT_EQ(cut_at_char_boundary("abcdefghij", 8), "abcdefgh");
  // "中" and "文" are three bytes each: the eighth byte falls inside "文", which is left out whole.
  EXPECT_EQ(cut_at_char_boundary("abc中文字", 8), "abc中");
  // Two bytes plus three plus three make exactly eight, so the cut falls between two characters
  // and nothing more is dropped.
  EXPECT_EQ(cut_at_char_boundary("ab中文字", 8), "ab中文");
}

TEST_F(StartupCleanup, RunLockTable) {
  // A fixed time makes the ages in the rows exact, and with them the seconds printed in the log.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string current = kSession;
  struct Row {
    const char* id;
    std::string content;
    bool removed;
    std::string log;  // a line that must be written, empty for none
  };
  // Seven rows are removed. Without a colon a lock is corrupted, and so is the binary row, which
  // has a colon but is not valid UTF-8. With a foreign session it is a mismatch, shown cut to
  // eight bytes at a character boundary. With the current session only age counts: 86400 seconds
  // stays and 86401 goes, and the plus sign before that number is accepted. A time in the future
  // or one that is no number keeps the lock. The spaced row shows that surrounding white space
  // does not spoil the session comparison.
  const std::vector<Row> rows = {
      {"empty", "", true, "[orphan] Corrupted run.lock for conversation empty: "},
      {"nocolon", "garbage", true, "[orphan] Corrupted run.lock for conversation nocolon: garbage"},
      {"plus", "+12", true, "[orphan] Corrupted run.lock for conversation plus: +12"},
      {"binary", std::string("\xff\xfe:\x80", 4), true,
       "[orphan] Corrupted run.lock for conversation binary: "},
      {"other", "other:1", true,
       "[orphan] Session mismatch for conversation other (lock=other, current=0f1e2d3c)"},
      {"cut", "abc中文字:1", true,
       "[orphan] Session mismatch for conversation cut (lock=abc中, current=0f1e2d3c)"},
      {"exactday", current + ":" + std::to_string(1'800'000'000 - 86'400), false, ""},
      {"dayplus", current + ":+" + std::to_string(1'800'000'000 - 86'401), true,
       "[orphan] Stale run.lock for conversation dayplus (86401s old)"},
      {"future", current + ":" + std::to_string(1'900'000'000), false, ""},
      {"nan", current + ":soon", false, ""},
      {"spaced", "  " + current + ":" + std::to_string(1'800'000'000 - 10) + "\n", false, ""},
  };
  // All locks lie in one tree, so a single call has to judge each conversation by itself.
  for (const auto& row : rows) write_lock(row.id, row.content);
  // A conversation without a lock is neither counted nor touched.
  fs::create_directories(root_ / "conversations" / "nolock");

  testing::ProcessLog log("app_lib");
  EXPECT_EQ(clean_orphaned_run_locks(root_, current, now), 7u);
  const auto lines = log.messages_with("");
  for (const auto& row : rows) {
    EXPECT_EQ(!fs::exists(root_ / "conversations" / row.id / "run.lock"), row.removed) << row.id;
    if (!row.log.empty()) {
      EXPECT_TRUE(any_contains(lines, row.log)) << row.log;
    }
    const std::string cleaned = std::string("Cleaned up orphan lock for conversation ") + row.id;
    // The whole line is compared here, and a row that stays must not have such a line at all.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), cleaned) != lines.end(), row.removed) << row.id;
  }
  EXPECT_TRUE(any_contains(lines, "[web-api] cleaned 7 orphaned agent tasks from the previous run"));
  EXPECT_TRUE(fs::is_directory(root_ / "conversations" / "nolock"));
}

TEST_F(StartupCleanup, NoConversationsFolderWritesNothing) {
  // The data home exists but holds no conversations folder, which is an ordinary state: the count
  // is zero and not even a summary line is logged.
  fs::create_directories(root_);
  testing::ProcessLog log("app_lib");
  EXPECT_EQ(clean_orphaned_run_locks(root_, kSession), 0u);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(StartupCleanup, ReferencedFilesOfEveryStoreStay) {
  const fs::path kept = upload("a/kept.png");
  const fs::path orphan = upload("a/orphan.png");
  const fs::path nested = upload("deep/er/user.png");
  const fs::path loose = upload("top.png");
  // The second entry shares only its file name with uploads/top.png. References are matched by
  // path, so top.png still counts as an orphan.
  index(root_, "c1", {"uploads/a/kept.png", "elsewhere/top.png"});
  // Another account's store of the same data home still names its file.
  index(root_ / "users" / "t_1__u_2", "c9", {"uploads/deep/er/user.png"});
  // A conversation without an index is no read failure. It names no files and does not hold back
  // the deletions, unlike a damaged index.
  fs::create_directories(root_ / "conversations" / "no-index");

  testing::ProcessLog log("app_lib");
  EXPECT_EQ(clean_orphaned_uploads(root_), 2u);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_TRUE(
      any_contains(log.messages_with(""), "[upload_gc] deleted orphan upload file " + orphan.string()));
  EXPECT_TRUE(any_contains(log.messages_with(""), "[web-api] cleaned 2 orphaned upload files"));
}

TEST_F(StartupCleanup, RunLocksWrittenSinceTheStartStay) {
  // The walk runs while this process starts runs: a lock it is writing may read as empty for a moment.
  const auto cut = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* id : {"old", "new"}) {
    const fs::path lock = root_ / "conversations" / id / "run.lock";
    testing::write_text_file(lock, "");
    // Both locks are empty and would count as corrupted, so the file time alone decides. The cut
    // itself belongs to the side that stays: one second earlier is removed, exactly the cut is
    // kept.
    fs::last_write_time(lock, std::string_view(id) == "old" ? cut - std::chrono::seconds(1) : cut);
  }
  EXPECT_EQ(clean_orphaned_run_locks(root_, kSession, std::chrono::system_clock::now(), cut), 1u);
  EXPECT_FALSE(fs::exists(root_ / "conversations" / "old" / "run.lock"));
  EXPECT_TRUE(fs::exists(root_ / "conversations" / "new" / "run.lock"));
}

// The record that lets the next start leave the conversation folders alone is left only by a process that
// holds no run lock, in any store, and a start takes it away once.
TEST_F(StartupCleanup, CleanStopRecordOnlyWithoutHeldRunLocks) {
  auto store = storage::file_store::FileStore::open(root_);
  ASSERT_TRUE(store);
  // This store lies outside root_, so the lock held in it can only be noticed by a check over the
  // locks of the whole process, not by a look below root_.
  auto other = storage::file_store::FileStore::open(temp_.path() / "users" / "t_1__u_2");
  ASSERT_TRUE(other);
  const std::string a = "11111111-2222-4333-8444-555555555555";
  const std::string b = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  const fs::path record = clean_stop_record_path(root_);
  EXPECT_FALSE(take_clean_stop_record(root_)) << "no record yet";

  ASSERT_TRUE((*store)->write_run_lock(a));
  ASSERT_TRUE((*other)->write_run_lock(b));
  record_clean_stop(root_);
  EXPECT_FALSE(fs::exists(record)) << "two runs still hold their locks";
  // The locks are released one at a time to show that a single held one is enough to withhold the
  // record.
  ASSERT_TRUE((*store)->release_run_lock(a));
  record_clean_stop(root_);
  EXPECT_FALSE(fs::exists(record)) << "the other store's run still holds its lock";
  ASSERT_TRUE((*other)->release_run_lock(b));
  record_clean_stop(root_);
  EXPECT_TRUE(fs::exists(record));

  // Taking the record answers true and deletes it, so a second take finds nothing and answers
  // false.
  EXPECT_TRUE(take_clean_stop_record(root_));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(take_clean_stop_record(root_)) << "taken once";
}

TEST_F(StartupCleanup, UploadsWrittenSinceTheStartStay) {
  // The sweep runs while the server takes uploads: a new file is not in any index yet.
  const fs::path old_orphan = upload("a/old.png");
  const fs::path new_upload = upload("a/new.png");
  const auto cut = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(old_orphan, cut - std::chrono::seconds(1));
  fs::last_write_time(new_upload, cut);
  // The conversation has no index, so neither upload is referenced and only the file time tells
  // them apart.
  fs::create_directories(root_ / "conversations" / "c1");
  EXPECT_EQ(clean_orphaned_uploads(root_, cut), 1u);
  EXPECT_FALSE(fs::exists(old_orphan));
  EXPECT_TRUE(fs::exists(new_upload));
}

TEST_F(StartupCleanup, OneDamagedIndexAnywhereDeletesNothing) {
  for (const bool in_user_root : {false, true}) {
    SCOPED_TRACE(in_user_root);
    // Each round starts from an empty data home, so the damaged index of the first round cannot
    // decide the second.
    fs::remove_all(root_);
    const fs::path kept = upload("a/kept.png");
    const fs::path orphan = upload("a/orphan.png");
    index(root_, "c1", {"uploads/a/kept.png"});
    const fs::path damaged_root = in_user_root ? root_ / "users" / "t_3__u_4" : root_;
    testing::write_text_file(damaged_root / "conversations" / "c2" / "file_index.json", "{not json");
    testing::ProcessLog log("app_lib");
    EXPECT_EQ(clean_orphaned_uploads(root_), 0u);
    EXPECT_TRUE(fs::exists(kept));
    // With intact indexes this file would go. It stays because the unreadable index might name it,
    // and that holds for an index in any account's store.
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_TRUE(
        any_contains(log.messages_with(""), "[upload_gc] failed to read file index for conversation c2: "));
  }
}

TEST_F(StartupCleanup, NoUploadOldEnoughReadsNoConversation) {
  // Nothing can go: neither an empty folder nor files written since the start make the sweep read the
  // conversations, so even a damaged index is not met.
  const auto cut = fs::file_time_type::clock::now() - std::chrono::hours(1);
  testing::write_text_file(root_ / "conversations" / "c2" / "file_index.json", "{not json");
  for (const bool with_new_file : {false, true}) {
    SCOPED_TRACE(with_new_file);
    fs::create_directories(root_ / "uploads");
    // The upload carries exactly the time of the cut, which already counts as written since the
    // start. In the first round the uploads folder is empty.
    if (with_new_file) fs::last_write_time(upload("a/new.png"), cut);
    testing::ProcessLog log("app_lib");
    EXPECT_EQ(clean_orphaned_uploads(root_, cut), 0u);
    // The damaged index would cause this line if it were read, so its absence shows that the
    // conversations were left alone.
    EXPECT_FALSE(any_contains(log.messages_with(""), "[upload_gc] failed to read file index"));
  }
  EXPECT_TRUE(fs::exists(root_ / "uploads" / "a" / "new.png"));
}

TEST_F(StartupCleanup, KeepAwakeFollowsTheActiveAccount) {
  auto storage = std::make_shared<storage::CurrentUserStorage>(root_);
  EXPECT_FALSE(stored_keep_awake(*storage));  // nobody signed in

  // The setting is stored as the string "true", not as a JSON boolean, and still has to read as
  // on. It lies in the folder of account 5, 6, so it takes effect only once that account is
  // active.
  testing::write_text_file(storage::user_root_dir(root_, {5, 6}) / "config.json",
                           R"({"imChannelKeepAwakeEnabled":"true"})");
  ASSERT_TRUE(storage->activate(5, 6));
  EXPECT_TRUE(stored_keep_awake(*storage));
}

}  // namespace
}  // namespace tarvo::web_api
