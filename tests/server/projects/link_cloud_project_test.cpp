// Linking a cloud project to a chosen folder over a real store: the unlinked workspace merged in, generated
// files' records and message links moved along, conversations and binding written, and a link that stopped
// half-way completed by running it again.
#include "server/projects/link_cloud_project.h"

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "server/projects/project_bindings.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/stored_message.h"
#include "storage/text_io.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
namespace fs_store = storage::file_store;
using nlohmann::json;

using tarvo::testing::write_text_file;

class LinkCloudProject : public ::testing::Test {
 protected:
  // Members are built before this body runs, so chosen_ already holds its path but the folder does
  // not exist yet. fs::canonical fails on a missing path, hence the creation first. The tests
  // later compare stored roots with this resolved form.
  LinkCloudProject() : store_(dir_.path() / "store") {
    fs::create_directories(chosen_);
    chosen_ = fs::canonical(chosen_);
    EXPECT_TRUE(store_.ensure_conversation("c1", "t"));
    // Only c1 belongs to p1. The conversation "other" has no source project and serves to show
    // that a link leaves unrelated conversations alone.
    EXPECT_TRUE(store_.set_source_project("c1", fs_store::ConversationSourceProject{"p1", "Proj"}));
    EXPECT_TRUE(store_.ensure_conversation("other", "t"));
  }
  // The hook is set through a free function and would outlive the fixture. Clearing it here also
  // covers a test that leaves early on a failed ASSERT.
  ~LinkCloudProject() override { testing::set_after_merge_hook({}); }

  // Puts the same file in three places that a link must keep in step: on disk, in the file records
  // and as an absolute path in a message. It returns void because ASSERT macros need that, and a
  // failed one leaves only this helper, not the test.
  void generated_file_in_unlinked_workspace() {
    write_text_file(unlinked_ / "out" / "report.txt", "report");
    fs_store::NewGeneratedFile file;
    file.file_id = "f1";
    file.conversation_id = "c1";
    file.file_name = "report.txt";
    // Relative to the storage root given below, so a move changes the root and touches this path
    // only if the file is renamed.
    file.stored_path = "out/report.txt";
    file.file_type = "text/plain";
    file.file_size = 6;
    file.category = "document";
    ASSERT_TRUE(store_.add_file_entry(
        file, "workspace", fs_store::FileStorageRoot{"unlinkedWorkspace", unlinked_.string(), "Proj"}));
    ASSERT_TRUE(store_.insert_message(
        "m1", "c1", "assistant",
        json{{"text", "见 [报告](" + (unlinked_ / "out" / "report.txt").string() + ")"}}.dump(),
        std::nullopt));
  }
  // Gives a null JSON value when f1 is not listed.
  json file_entry() {
    const auto entries = fs_store::list_conversation_file_entries_json(store_.root(), "c1", false).value();
    for (const json& e : entries)
      if (e.value("id", "") == "f1") return e;
    return json();
  }
  // Returns the raw file, or an empty text if it cannot be read, so a search in it then simply
  // finds nothing.
  std::string messages_text() {
    return storage::read_file_bytes(store_.root() / "conversations" / "c1" / "messages.jsonl").value_or("");
  }

  // Must stay the first member: the store, the roots and both folders are initialised from its
  // path, in order of declaration. For the same reason roots_ comes before unlinked_.
  tarvo::testing::TempDir dir_;
  fs_store::FileStore store_;
  ProjectRoots roots_{dir_.path() / "home", dir_.path() / "user"};
  fs::path unlinked_ = unlinked_workspace_path(roots_.home_root / "defaultFolder", "p1");
  fs::path chosen_ = dir_.path() / "chosen";
};

TEST_F(LinkCloudProject, MovesGeneratedFilesAndBindsTheProject) {
  generated_file_in_unlinked_workspace();
  // Same relative path, other content: this forces the conflict branch of the merge.
  write_text_file(chosen_ / "out" / "report.txt", "someone else's report");
  tarvo::testing::ProcessLog log("cloud_sync");
  // The spaces around the id and the name are deliberate. The checks below expect plain "p1", so
  // the id has to be trimmed before use.
  auto linked = link_cloud_project(store_, roots_, " p1 ", "Proj ", chosen_);
  ASSERT_TRUE(linked) << linked.error().full_text();
  EXPECT_EQ(linked->conversations, 1u);
  // The single file counts twice, once as merged and once as a preserved conflict.
  EXPECT_EQ(linked->merged_files, 1u);
  EXPECT_EQ(linked->preserved_conflicts, 1u);

  // The arriving file takes the suffix before its extension; the file already in the chosen folder
  // keeps both name and content.
  const fs::path arrived = chosen_ / "out" / "report（关联前保留）.txt";
  EXPECT_EQ(storage::read_file_bytes(arrived).value_or(""), "report");
  EXPECT_EQ(storage::read_file_bytes(chosen_ / "out" / "report.txt").value_or(""), "someone else's report");
  const json entry = file_entry();
  EXPECT_EQ(entry["storageRoot"]["kind"], "authorizedWorkspace") << entry.dump();
  EXPECT_EQ(entry["storageRoot"]["path"], chosen_.string());
  EXPECT_EQ(entry["storedPath"], "out/report（关联前保留）.txt");
  // The search runs over raw bytes, so it also needs the non-ASCII file name to be stored
  // unescaped.
  EXPECT_NE(messages_text().find(arrived.string()), std::string::npos) << messages_text();
  EXPECT_FALSE(fs::exists(unlinked_));

  const auto meta = fs_store::read_conversation_meta(store_.root(), "c1").value();
  ASSERT_TRUE(meta.authorized_workspace);
  EXPECT_EQ(meta.authorized_workspace->id, "cloud-project-binding-p1");
  EXPECT_EQ(meta.authorized_workspace->root_path, chosen_.string());
  EXPECT_TRUE(meta.authorized_workspace->authorized_at.ends_with("+00:00"));
  EXPECT_EQ(meta.source_project->id, "p1");
  EXPECT_FALSE(fs_store::read_conversation_meta(store_.root(), "other").value().authorized_workspace);
  const auto bindings = load_project_bindings(roots_.user_root).value();
  EXPECT_EQ(bindings.projects.at("p1").root_path, chosen_);
  // Binding and conversation must carry the same time, so one value has to serve for both.
  EXPECT_EQ(bindings.projects.at("p1").linked_at, meta.authorized_workspace->authorized_at);
  EXPECT_EQ(log.messages_with(
                   "[cloud-sync] linked cloud project to local directory: project_id=p1, conversations=1, "
                   "merged_files=1, preserved_conflicts=1")
                .size(),
            1u);
}

TEST_F(LinkCloudProject, InterruptedAfterTheMergeCompletesWhenRepeated) {
  generated_file_in_unlinked_workspace();
  // Stops the link when the files are already in the chosen folder but the rest is still to do.
  testing::set_after_merge_hook([] { return Status(fail("interrupted")); });
  auto first = link_cloud_project(store_, roots_, "p1", "Proj", chosen_);
  ASSERT_FALSE(first);
  // Both copies exist at this point: the merge copies, and the source goes only later. That is
  // what makes a second run possible.
  EXPECT_TRUE(fs::exists(unlinked_ / "out" / "report.txt"));
  EXPECT_TRUE(fs::exists(chosen_ / "out" / "report.txt"));
  testing::set_after_merge_hook({});
  auto second = link_cloud_project(store_, roots_, "p1", "Proj", chosen_);
  ASSERT_TRUE(second) << second.error().full_text();
  // The file is counted again although it had arrived before. Equal content at the target is no
  // conflict, so no suffixed copy appears and the stored path stays "out/report.txt".
  EXPECT_EQ(second->merged_files, 1u);
  EXPECT_EQ(second->preserved_conflicts, 0u);
  EXPECT_EQ(file_entry()["storedPath"], "out/report.txt");
  EXPECT_FALSE(fs::exists(unlinked_));
  EXPECT_FALSE(fs::exists(chosen_ / "out" / "report（关联前保留）.txt"));
}

TEST_F(LinkCloudProject, RefusalsWriteNothing) {
  write_text_file(unlinked_ / "a.txt", "a");
  // The folder has to exist, so that the third row is refused for its location and not for being
  // missing.
  fs::create_directories(unlinked_ / "inner");
  struct Row {
    std::string id, name;
    fs::path folder;
    std::string message;
  };
  // A blank name gives the same message as a bad id. The space inside "p 1" is refused, while the
  // outer spaces of " p1 " in the first test are accepted.
  const Row rows[] = {
      {"p1", "  ", chosen_, "云端项目标识无效"},
      {"p 1", "Proj", chosen_, "云端项目标识无效"},
      {"p1", "Proj", unlinked_ / "inner", "不能将项目关联到未关联目录的子目录"},
  };
  for (const Row& row : rows) {
    auto linked = link_cloud_project(store_, roots_, row.id, row.name, row.folder);
    ASSERT_FALSE(linked) << row.id;
    EXPECT_EQ(linked.error().message(), row.message);
  }
  fs::create_symlink(unlinked_ / "a.txt", unlinked_ / "link");
  auto linked = link_cloud_project(store_, roots_, "p1", "Proj", chosen_);
  ASSERT_FALSE(linked);
  // Only the beginning is compared because more text follows the colon.
  EXPECT_TRUE(linked.error().message().starts_with("未关联目录包含符号链接，未执行迁移: "));
  // Checked after the last refusal, so it covers the earlier ones too. a.txt was there to be
  // copied, so an empty folder shows that the symlink was found before any copying.
  EXPECT_TRUE(fs::is_empty(chosen_));
  EXPECT_FALSE(fs::exists(project_bindings_path(roots_.user_root)));
  EXPECT_FALSE(fs_store::read_conversation_meta(store_.root(), "c1").value().authorized_workspace);
}

}  // namespace
}  // namespace tarvo::server::projects
