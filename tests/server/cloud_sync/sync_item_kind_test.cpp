// A kind of sync item added the way a new one comes in, its rule record registered in the list (here only for
// the test's life): the shared steps take its size limit, settle time, claims, file target, apply, deletion
// and local items from the record, and know nothing of the category once it is gone again.
#include "server/cloud_sync/sync_item_kind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/cloud_sync/apply_gate.h"
#include "server/cloud_sync/artifact_scan_support.h"
#include "server/cloud_sync/change_scoping.h"
#include "server/cloud_sync/merge_decisions.h"
#include "server/projects/execution_lease.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "server/projects/cloud_item_paths.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Notes: one file each under <user root>/notes.
Result<fs::path> note_target(const projects::ProjectRoots& roots, const RemoteItem& item) {
  return projects::safe_join_cloud_path(roots.user_root / "notes", item.logical_key);
}

Status apply_note(storage::file_store::FileStore&, const UserScopePaths& paths, const RemoteItem& item,
                  std::string_view content) {
  auto written = write_item_file(paths, item, content);
  if (!written) return fail(written.error());
  return {};
}

Status remove_note(storage::file_store::FileStore&, const UserScopePaths& paths, const LocalSyncItem&,
                   const std::string& key, bool) {
  auto target = projects::safe_join_cloud_path(paths.user_root / "notes", key);
  if (!target) return fail(target.error());
  return remove_file_if_exists(*target);
}

Status collect_notes(storage::file_store::FileStore&, const LocalItemsPassInput& input, LocalScan& scan) {
  return collect_folder_file_items("note", "", input.user_root / "notes", scan.items, input.key_filter);
}

const SyncItemKind& note_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "note";
    k.size_limit = 1ull << 20;
    k.settle_time = std::chrono::seconds(30);
    k.file_target = note_target;
    k.apply = apply_note;
    k.remove_local = remove_note;
    k.collect_local = collect_notes;
    k.local_scan_position = 100;
    return k;
  }();
  return kind;
}

class SyncItemKindList : public ::testing::Test, protected testing::StoreHome {
 protected:
  UserScopePaths paths() const { return {data_home(), user_root()}; }
  static RemoteItem remote(std::string key, std::string sha256) {
    RemoteItem item;
    item.id = "csitem_AAAAAAAAAAAAAAAAAAAAAAAA";
    item.category = "note";
    item.logical_key = std::move(key);
    item.content_sha256 = std::move(sha256);
    return item;
  }
  static LocalSyncItem local(std::string key) {
    LocalSyncItem item;
    item.category = "note";
    item.logical_key = std::move(key);
    return item;
  }
};

TEST_F(SyncItemKindList, AnAddedKindGetsItsLimitsAndClaimsFromItsRecord) {
  {
    const testing::ScopedSyncItemKind added(note_kind());
    EXPECT_EQ(find_sync_item_kind("note"), &note_kind());
    EXPECT_EQ(sync_content_size_limit("note"), 1ull << 20);
    EXPECT_TRUE(check_sync_content_size("note", 1ull << 20));
    auto over = check_sync_content_size("note", (1ull << 20) + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "note 云同步内容超过 1 MiB 限制");
    EXPECT_EQ(stability_window_ms("note"), 30'000u);
    EXPECT_EQ(busy_resource_key({"note", "n1"}), "note\nn1");
    EXPECT_EQ(item_local_sync_keys(SyncState{}, "csitem_x", "note", "n1"),
              std::vector<std::string>{"note\nn1"});
    // Not a record kind: nothing to mark as run by the cloud, and its own key is its id.
    EXPECT_FALSE(clear_local_execution_marker(user_root(), "note", "n1"));
    EXPECT_EQ(record_id_here(remote("n1", "")), "n1");
  }
  // Gone from the list, the category has no rules and claims nothing.
  EXPECT_EQ(find_sync_item_kind("note"), nullptr);
  EXPECT_FALSE(sync_content_size_limit("note"));
  EXPECT_TRUE(check_sync_content_size("note", 1ull << 30));
  EXPECT_EQ(stability_window_ms("note"), 120'000u);
  EXPECT_EQ(busy_resource_key({"note", "n1"}), std::nullopt);
  EXPECT_TRUE(item_local_sync_keys(SyncState{}, "csitem_x", "note", "n1").empty());
}

TEST_F(SyncItemKindList, AnAddedKindIsAppliedInstalledAndDeletedByItsOwnHooks) {
  const fs::path note = user_root() / "notes" / "n1.md";
  {
    const testing::ScopedSyncItemKind added(note_kind());
    auto applied = apply_remote_item(store(), paths(), remote("n1.md", "sha-1"), "first");
    ASSERT_TRUE(applied) << applied.error().full_text();
    EXPECT_EQ(*applied, "sha-1");
    EXPECT_EQ(read_text_file(note), "first");

    const fs::path download = user_root() / "download.bin";
    write_text_file(download, "second");
    auto installed = install_cloud_skill_dir(store(), paths(), remote("n1.md", "sha-2"),
                                             cloud_storage::DownloadedPath{download});
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(*installed, "sha-2");
    EXPECT_EQ(read_text_file(note), "second");

    // A key from the cloud that leaves the notes folder removes nothing.
    write_text_file(user_root() / "escape.md", "e");
    EXPECT_FALSE(apply_remote_deletion(store(), paths(), local("../escape.md"), false));
    EXPECT_TRUE(fs::exists(user_root() / "escape.md"));

    ASSERT_TRUE(apply_remote_deletion(store(), paths(), local("n1.md"), false));
    EXPECT_FALSE(fs::exists(note));
  }
  // Without its record the category is refused on apply and a deletion leaves its file alone.
  auto refused = apply_remote_item(store(), paths(), remote("n1.md", "sha-1"), "first");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "不支持的云同步类别：note");
  EXPECT_FALSE(fs::exists(note));
  write_text_file(note, "kept");
  ASSERT_TRUE(apply_remote_deletion(store(), paths(), local("n1.md"), false));
  EXPECT_EQ(read_text_file(note), "kept");
}

TEST_F(SyncItemKindList, AnAddedKindsLocalItemsComeIntoThePassThroughItsOwnCollector) {
  write_text_file(user_root() / "notes" / "n1.md", "hello");
  write_text_file(user_root() / "downloads" / "d.txt", "file");
  auto categories_of = [&](std::set<std::string> selected) {
    auto scan = sync_local_items_pass(store(), {data_home(), user_root(), std::move(selected), {}, {}});
    EXPECT_TRUE(scan) << scan.error().full_text();
    std::vector<std::string> out;
    if (scan)
      for (const LocalSyncItem& item : scan->items) out.push_back(item.category + "/" + item.logical_key);
    return out;
  };
  {
    const testing::ScopedSyncItemKind added(note_kind());
    EXPECT_EQ(categories_of({"note", "artifact"}), (std::vector<std::string>{"artifact/d.txt", "note/n1.md"}))
        << "after the built-in kinds, as its position says";
    EXPECT_EQ(categories_of({"artifact"}), std::vector<std::string>{"artifact/d.txt"}) << "only when selected";
  }
  EXPECT_EQ(categories_of({"note", "artifact"}), std::vector<std::string>{"artifact/d.txt"})
      << "without its record nothing collects it";
}

// What the page offers to choose: every kind, in its label's place; one added without a label under its
// category's name, never as an empty box; each built-in kind with a label of its own.
TEST_F(SyncItemKindList, EveryKindIsListedForThePageWithItsLabelInItsPlace) {
  auto listed = [] {
    std::vector<std::string> out;
    for (const nlohmann::json& kind : sync_item_kind_list())
      out.push_back(kind.at("category").get<std::string>() + ":" + kind.at("label").get<std::string>());
    return out;
  };
  for (const SyncItemKind* kind : sync_item_kinds()) EXPECT_FALSE(kind->label.empty()) << kind->category;
  const std::vector<std::string> built_in = {"employee:数字员工", "schedule:定时任务", "skill:技能",
                                             "memory:记忆",       "conversation:对话", "artifact:文件"};
  EXPECT_EQ(listed(), built_in);
  {
    const testing::ScopedSyncItemKind added(note_kind());
    std::vector<std::string> with_note = built_in;
    with_note.push_back("note:note");
    EXPECT_EQ(listed(), with_note) << "no label: its category; no position: after the built-in kinds";
  }
  EXPECT_EQ(listed(), built_in);
}

// Threads, which runs hold and whose change makes a sync read the whole inventory, and clips, which belong
// to a thread each: what the shared steps ask of relations between kinds comes from the two records.
const SyncItemKind& thread_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "thread";
    k.held_by_runs = true;
    k.inventory_on_change = true;
    k.execution_markers = true;
    return k;
  }();
  return kind;
}

const SyncItemKind& clip_kind() {
  static const SyncItemKind kind = [] {
    SyncItemKind k;
    k.category = "clip";
    k.parent_kind = thread_kind;
    return k;
  }();
  return kind;
}

TEST_F(SyncItemKindList, RelationsBetweenAddedKindsComeFromTheirRecords) {
  LocalSyncItem clip = local("c1");
  clip.category = "clip";
  clip.artifact = LocalArtifactPayload{"t1", "entry-1", "tool_generated", std::nullopt, std::nullopt};
  const nlohmann::json changed = {{"items", {{{"id", "x"}, {"category", "thread"}}}}};
  {
    const testing::ScopedSyncItemKind threads(thread_kind());
    const testing::ScopedSyncItemKind clips(clip_kind());
    EXPECT_EQ(parent_category_of("clip"), "thread");
    EXPECT_EQ(upload_descriptor(clip, "sha", std::nullopt, std::nullopt).at("parentCategory"), "thread");
    EXPECT_TRUE(names_held_conversation({"t1"}, "thread\nt1", {}));
    EXPECT_TRUE(names_held_conversation({"t1"}, "clip\nc1", {"thread\nt1"})) << "through its parent's key";
    EXPECT_EQ(busy_conversation_ids({"thread\nt1", "note\nn1"}), std::set<std::string>{"t1"});
    EXPECT_TRUE(change_set_needs_inventory(changed));
    EXPECT_EQ(projects::lease_category("thread"), "thread") << "a kind whose records run here";
    EXPECT_EQ(projects::lease_category("other"), "employee") << "the default lease";
  }
  EXPECT_EQ(parent_category_of("clip"), "");
  EXPECT_FALSE(names_held_conversation({"t1"}, "thread\nt1", {}));
  EXPECT_TRUE(busy_conversation_ids({"thread\nt1"}).empty());
  EXPECT_FALSE(change_set_needs_inventory(changed));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
