// Items deleted in the cloud removed locally: refused keys remove nothing, folders and files by key, copies
// by their file, execution markers, and generated files kept while another conversation uses them.
#include "server/cloud_sync/remote_deletion.h"

#include <gtest/gtest.h>

#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "runtime/pending/pending_file.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::write_text_file;

// StoreHome is a protected base, so the test bodies reach store(), data_home() and user_root()
// directly. GoogleTest builds a new fixture object for each test.
class RemoteDeletion : public ::testing::Test, protected testing::StoreHome {
 protected:
  // Returns the Status unchecked so that a test can assert success or read the error.
  // keep_generated defaults to false, the case in which a generated file's own record is removed
  // too.
  Status remove(LocalSyncItem item, bool keep_generated = false) {
    return apply_remote_deletion(store(), {data_home(), user_root()}, item, keep_generated);
  }
  // Fills only category and key. Tests for copies and generated files must set local_path, and for
  // generated files the artifact payload, before calling remove.
  static LocalSyncItem item(std::string category, std::string key) {
    LocalSyncItem out;
    out.category = std::move(category);
    out.logical_key = std::move(key);
    return out;
  }
};

// Joined under employees, "" and "." would name the employees folder itself, while ".." and
// "a/../.." would name the user root. The two files written first are what such a removal would
// take: e1 for the former, keep.txt for the latter.
TEST_F(RemoteDeletion, UnsafeEmployeeAndScheduleKeysRemoveNothing) {
  write_text_file(user_root() / "employees" / "e1" / "employee.json", "{}");
  write_text_file(user_root() / "keep.txt", "k");
  for (const std::string key : {"", "..", ".", "a/../.."}) {
    for (const std::string category : {"employee", "schedule"}) {
      SCOPED_TRACE(category + ":" + key);
      auto refused = remove(item(category, key));
      // Stops the test here if a key is accepted, because the next line reads error(), which a
      // successful result does not have.
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "云端记录 ID 不安全");
    }
  }
  // Checked once after all eight combinations, so a loss caused by any key or category shows up
  // here.
  EXPECT_TRUE(fs::exists(user_root() / "employees" / "e1" / "employee.json"));
  EXPECT_TRUE(fs::exists(user_root() / "keep.txt"));

  // A missing folder still loses its markers.
  ASSERT_TRUE(write_managed_execution_marker(user_root(), "employee", "gone"));
  // Both markers are set for an employee that has no folder. They live under cloud-storage, named
  // by a hash of the id, so removing an employee folder would not take them along; they need their
  // own step even when there is no folder.
  ASSERT_TRUE(set_execution_conflict_marker(user_root(), "employee", "gone", true));
  ASSERT_TRUE(remove(item("employee", "gone")));
  EXPECT_FALSE(fs::exists(managed_execution_marker_path(user_root(), "employee", "gone")));
  EXPECT_FALSE(fs::exists(execution_conflict_marker_path(user_root(), "employee", "gone")));
  // The ordinary case: only the folder named by the key goes, and its parent stays.
  ASSERT_TRUE(remove(item("employee", "e1")));
  EXPECT_FALSE(fs::exists(user_root() / "employees" / "e1"));
  EXPECT_TRUE(fs::exists(user_root() / "employees"));
}

TEST_F(RemoteDeletion, SkillsAndDownloads) {
  write_text_file(user_root() / "skills" / "demo" / "SKILL.md", "s");
  write_text_file(user_root() / "skills" / "demo" / "docs" / "a.md", "a");
  write_text_file(user_root() / "skills" / "other" / "SKILL.md", "o");
  // A conflict copy lives inside the skills tree, under a dot folder and the item's id, so it has
  // to be told apart from a skill named by the first part of the key.
  const fs::path copy =
      user_root() / "skills" / ".cloud-conflicts" / "csitem_AAAAAAAAAAAAAAAAAAAAAAAA" / "f.md";
  write_text_file(copy, "c");
  // A key with a path below the skill name deletes that one file. A bare name such as "demo", used
  // further down, deletes the whole folder.
  ASSERT_TRUE(remove(item("skill", "demo/docs/a.md")));
  EXPECT_FALSE(fs::exists(user_root() / "skills" / "demo" / "docs" / "a.md"));
  EXPECT_TRUE(fs::exists(user_root() / "skills" / "demo" / "SKILL.md"));
  LocalSyncItem copy_item = item("skill", ".cloud-conflicts/csitem_AAAAAAAAAAAAAAAAAAAAAAAA/f.md");
  // For a copy the item also carries the file it was found at, as the local scan would report it.
  copy_item.local_path = copy;
  ASSERT_TRUE(remove(copy_item));
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_TRUE(remove(item("skill", "demo")));
  EXPECT_FALSE(fs::exists(user_root() / "skills" / "demo"));
  EXPECT_TRUE(fs::exists(user_root() / "skills" / "other"));
  // Deleting the same skill again succeeds, so a deletion that is repeated after it already took
  // effect is not an error.
  ASSERT_TRUE(remove(item("skill", "demo")));

  write_text_file(user_root() / "downloads" / "sub" / "r.pdf", "r");
  ASSERT_TRUE(remove(item("artifact", "sub/r.pdf")));
  EXPECT_FALSE(fs::exists(user_root() / "downloads" / "sub" / "r.pdf"));
  // The file sits exactly where downloads/../escape.txt leads, so a key that climbed out of
  // downloads would remove it.
  write_text_file(user_root() / "escape.txt", "e");
  EXPECT_FALSE(remove(item("artifact", "../escape.txt")));
  EXPECT_TRUE(fs::exists(user_root() / "escape.txt"));
}

TEST_F(RemoteDeletion, SharedGeneratedFileStays) {
  const fs::path shared = data_home() / "defaultFolder" / "shared.txt";
  write_text_file(shared, "s");
  const storage::file_store::FileStorageRoot root{"defaultFolder", (data_home() / "defaultFolder").string(),
                                                  std::nullopt};
  // Two conversations each get their own record, f-c1 and f-c2, of the same file on disk. The file
  // may go only with the last of these records.
  for (const std::string id : {"c1", "c2"}) {
    conversation(id);
    generated(id, "f-" + id, "shared.txt", std::nullopt, std::nullopt, "workspace", root);
  }
  LocalSyncItem artifact = item("artifact", "generated/c1/f-c1/shared.txt");
  // canonical throws if the file does not exist, so the path must be taken while shared is still
  // on disk.
  artifact.local_path = fs::canonical(shared);
  artifact.artifact = ArtifactPayload{"c1", "f-c1", "tool_generated", std::nullopt, fs::canonical(shared)};
  // With keep_generated set the call still succeeds, yet even c1's record of the file stays, as
  // the next line checks.
  ASSERT_TRUE(remove(artifact, true));
  EXPECT_TRUE(storage::file_store::find_generated_file_value(store().root(), "f-c1", "c1").value());
  // Without the flag c1's record is removed, but f-c2 still points at the file, so the bytes stay.
  auto removed = remove(artifact);
  ASSERT_TRUE(removed) << removed.error().full_text();
  EXPECT_FALSE(storage::file_store::find_generated_file_value(store().root(), "f-c1", "c1").value());
  EXPECT_TRUE(fs::exists(shared));
  // Only the payload is turned to c2; the key and both paths keep their earlier values. This
  // removes the last record, and the file goes with it.
  artifact.artifact->parent_logical_key = "c2";
  artifact.artifact->artifact_id = "f-c2";
  ASSERT_TRUE(remove(artifact));
  EXPECT_FALSE(fs::exists(shared));
}

// A generated file that another conversation's message attached where it lies, or that a message waiting
// in a queue carries, stays when its artifact is deleted in the cloud; it goes once nothing names it.
using SharedFilesKept = RemoteDeletion;

// Each round has one generated record, in conversation "g" plus tag, and one other use, in "u"
// plus tag. The other use is no generated record, so counting generated records alone would delete
// the file.
TEST_F(SharedFilesKept, AGeneratedFileAttachedElsewhereStaysWhenItsArtifactIsDeleted) {
  const storage::file_store::FileStorageRoot root{"defaultFolder", (data_home() / "defaultFolder").string(),
                                                  std::nullopt};
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a queued message carries it" : "a message attached it");
    // Keeps the two rounds apart: file, conversations and record ids all carry the tag, so the
    // first round's upload record cannot protect the second round's file.
    const std::string tag = queued ? "q" : "m";
    const fs::path shared = data_home() / "defaultFolder" / ("report-" + tag + ".md");
    write_text_file(shared, "# report\n");
    conversation("g" + tag);
    generated("g" + tag, "f-" + tag, shared.filename().string(), std::nullopt, std::nullopt, "workspace", root);
    conversation("u" + tag);
    if (queued) {
      runtime::events::PendingItem waiting;
      waiting.id = "waiting";
      waiting.text = "看看报告";
      waiting.received_at = "2027-01-02T08:00:00Z";
      runtime::events::PendingAttachment attached;
      attached.id = "att";
      attached.file_path = shared.string();
      waiting.attachments.push_back(attached);
      // The queue is a file in the conversation's folder. The waiting message is in no message
      // list or file index yet, so this is the only place where the use can be found.
      ASSERT_TRUE(runtime::pending::write_pending(
          store().root() / "conversations" / ("u" + tag) / runtime::pending::kPendingFileName, {waiting}));
    } else {
      // The attachment points at the generated file in place instead of a copy under uploads. The
      // 9 is the file's size: "# report" and a newline.
      auto added = storage::file_store::add_uploaded_files_once(
          store(), "u" + tag, {{"att", shared.filename().string(), shared.string(), "md", 9}},
          [] { return std::string("fresh"); });
      ASSERT_TRUE(added) << added.error().full_text();
    }
    LocalSyncItem artifact = item("artifact", "generated/g" + tag + "/f-" + tag + "/" + shared.filename().string());
    artifact.local_path = fs::canonical(shared);
    artifact.artifact = ArtifactPayload{"g" + tag, "f-" + tag, "tool_generated", std::nullopt, fs::canonical(shared)};
    auto removed = remove(artifact);
    ASSERT_TRUE(removed) << removed.error().full_text();
    // Success alone is not enough: the removal reports success whether or not the file was kept,
    // so the file itself is checked.
    EXPECT_TRUE(fs::exists(shared)) << "the artifact's deletion took a file another conversation names";
  }
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
