// The disk-space plan of a cycle: what the work list downloads and replaces, the required figure, the
// missing bytes against the volume's answer and the size of a local conversation.
#include "server/cloud_sync/disk_space_plan.h"

#include "server/cloud_sync/cycle_local_scan.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/disk_space.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

TEST(DiskSpacePlan, RequiredAndMissingRows) {
  struct Row {
    std::uint64_t download;
    std::uint64_t local;
    std::uint64_t free;
    std::uint64_t missing;
  };
  const Row rows[] = {
      {1000000, 500000, 3850000, 0},
      {1000000, 500000, 3849999, 1},
      {0, 0, 0, 0},
      {1, 0, 0, 4},
      {std::numeric_limits<std::uint64_t>::max(), 1, 0, std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.free);
    cloud_sync::DiskSpacePlan plan;
    plan.add(row.download, row.local);
    platform::testing::set_available_disk_bytes(row.free);
    EXPECT_EQ(missing_disk_bytes(plan, "/").value(), row.missing);
  }
  platform::testing::set_available_disk_bytes(std::nullopt);
  cloud_sync::DiskSpacePlan plan;
  plan.add(1000000, 500000);
  EXPECT_EQ(plan.required_bytes(), 3850000u);
  EXPECT_TRUE(missing_disk_bytes(plan, "/"));
  auto failed = missing_disk_bytes(plan, "/no/such/volume/path");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "无法确认本地可用空间，已取消本次云端更新");
}

TEST(DiskSpacePlan, ConversationSize) {
  const tarvo::testing::TempDir dir;
  tarvo::testing::write_text_file(dir.path() / "index.json", "12");
  tarvo::testing::write_text_file(dir.path() / "conversations" / "c1" / "messages.jsonl", "1234");
  EXPECT_EQ(local_conversation_size(dir.path(), "c1").value(), 6u);
  EXPECT_EQ(local_conversation_size(dir.path(), "..").error().message(), "invalid cloud conversation id");
}

// Only what the work list will download counts: held and busy keys, items already taken in and legacy
// items retired in favour of what replaces them need no room.
TEST(DiskSpacePlan, WhatTheWorkListDownloads) {
  const tarvo::testing::TempDir dir;
  struct Row {
    const char* key;
    std::optional<std::uint64_t> local_size;  // none: no local item
    std::optional<std::string> synced_revision;
    std::uint64_t remote_size;
    bool counted;
  };
  const Row rows[] = {
      {"skill\nnew-in-cloud", std::nullopt, std::nullopt, 100, true},
      {"skill\nheld", 1, "1", 1000, false},
      {"conversation\nbusy", std::nullopt, "1", 1000, false},
      {"skill\nsame", 3, "2", 1000, false},
      {"skill\nchanged", 7, "1", 50, true},
      {"skill\ntaken-in", std::nullopt, "2", 1000, false},
      {"skill\ndeleted-here-changed-there", std::nullopt, "1", 30, true},
      {"memory\nlegacy-replaced", std::nullopt, std::nullopt, 1000, false},
      {"memory\nlegacy-unreplaced", std::nullopt, std::nullopt, 20, true},
      {"skill\nwriter/a.md", std::nullopt, std::nullopt, 1000, false},
      {"skill\npoet/a.md", std::nullopt, std::nullopt, 1000, false},
      {"skill\nlone/a.md", std::nullopt, std::nullopt, 5, true},
  };
  CycleLocalView view;
  RemoteIndex remote;
  SyncState state;
  std::vector<std::string> work_list;
  std::uint64_t downloads = 0;
  std::uint64_t replaced = 0;
  for (const auto& row : rows) {
    const std::string key = row.key;
    const auto lf = key.find('\n');
    work_list.push_back(key);
    RemoteItem& item = remote[key];
    item.id = "csitem_" + key.substr(lf + 1);
    item.category = key.substr(0, lf);
    item.logical_key = key.substr(lf + 1);
    item.revision = "2";
    item.size_bytes = row.remote_size;
    if (row.local_size) {
      LocalSyncItem local;
      local.category = item.category;
      local.logical_key = item.logical_key;
      local.size_bytes = *row.local_size;
      view.local_map[key] = local;
    }
    if (row.synced_revision)
      state.items[key] =
          SyncedItem{item.id, *row.synced_revision, "h", std::nullopt, false, "", std::nullopt};
    if (row.counted) {
      downloads += row.remote_size;
      replaced += row.local_size.value_or(0);
    }
  }
  view.scan.held_keys.insert("skill\nheld");
  view.scan.skipped_keys.insert("conversation\nbusy");
  view.local_map["skill\nwriter"] = LocalSyncItem{};
  remote["skill\npoet"].id = "csitem_poet";
  view.local_map["memory\nproject-v2/p/a.md"] = LocalSyncItem{};
  view.scan.legacy_migrations["memory\nlegacy-replaced"] =
      LegacyMemoryReplace{{"memory\nproject-v2/p/a.md"}, std::nullopt, false};
  view.scan.legacy_migrations["memory\nlegacy-unreplaced"] =
      LegacyMemoryReplace{{"memory\nproject-v2/p/gone.md"}, std::nullopt, false};
  // A key outside the list (another item of a partial cycle) needs nothing.
  remote["skill\noutside"].size_bytes = 1000;
  auto plan = plan_disk_space(view, remote, state, work_list, dir.path(), dir.path());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->download_bytes, downloads);
  EXPECT_EQ(plan->local_bytes, replaced);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
