// Scoping and rebasing of a change set against the selection and the sync state, the pending count, and
// the settling of pending cloud deletes.
#include "server/cloud_sync/change_scoping.h"

#include <gtest/gtest.h>

#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

json item(const std::string& id, const std::string& category, std::uint64_t size,
          const std::string& revision = "2") {
  return {{"id", id},          {"category", category}, {"logicalKey", id},
          {"displayName", id}, {"revision", revision}, {"contentSha256", "h"},
          {"sizeBytes", size}};
}

SyncedItem synced(const std::string& id, const std::string& revision) {
  return SyncedItem{id, revision, "h", std::nullopt, false, "", std::nullopt};
}

TEST(ChangeScoping, SelectionAndStateDecideTheCounts) {
  SyncState state;
  state.items["employee\ne-done"] = synced("e-done", "2");  // already applied
  state.items["employee\ne-gone"] = synced("e-gone", "1");  // deleted in the cloud
  state.items["schedule\ns-gone"] = synced("s-gone", "1");  // deleted, not selected
  json c{{"items",
          {item("e1", "employee", 10), item("e-done", "employee", 7), item("s1", "schedule", 5),
           json{{"id", "nocat"}}}},
         {"deletedItems",
          json::array({{{"id", "e-gone"}, {"category", "employee"}, {"sourceDeviceId", "dev-b"}}})},
         {"deletedItemIds", {"e-gone", "s-gone", "never-synced", "e-gone"}},
         {"retainLocalDeletedItemIds", {"e-gone", "s-gone"}},
         {"sourceDevices", json::array({{{"id", "dev-a"}}, {{"id", "dev-b"}}})},
         {"changedItemCount", 99},
         {"latestRevision", "12"}};
  c["items"][0]["sourceDeviceId"] = "dev-a";
  const json scoped = scope_change_set(c, {"employee"}, state);
  EXPECT_EQ(scoped["items"].size(), 1u);
  EXPECT_EQ(scoped["items"][0]["id"], "e1");
  EXPECT_EQ(scoped["deletedItemIds"], json::array({"e-gone"}));
  EXPECT_EQ(scoped["retainLocalDeletedItemIds"], json::array({"e-gone"}));
  EXPECT_EQ(scoped["changedItemCount"], 2);
  EXPECT_EQ(scoped["estimatedDownloadBytes"], 10);
  EXPECT_EQ(scoped["sourceDevices"].size(), 2u);
  EXPECT_EQ(scoped["latestRevision"], "12");

  // Rebasing alone keeps duplicates and narrows the devices to those left.
  json only_a = c;
  only_a["items"] = json::array({c["items"][0]});
  only_a["deletedItemIds"] = json::array({"e-gone", "e-gone"});
  only_a["deletedItems"] = json::array();
  const json rebased = rebase_change_set(only_a, state);
  EXPECT_EQ(rebased["changedItemCount"], 3);
  EXPECT_EQ(rebased["sourceDevices"], json::array({{{"id", "dev-a"}}}));

  EXPECT_EQ(pending_change_count(scoped, std::string("12")), 0u);
  EXPECT_EQ(pending_change_count(scoped, std::string("11")), 2u);
  EXPECT_EQ(pending_change_count(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(pending_change_count(json::array(), std::nullopt), 0u);
  EXPECT_FALSE(change_set_needs_inventory(scoped));
  EXPECT_TRUE(change_set_needs_inventory(json{{"deletedItems", {{{"id", "m"}, {"category", "memory"}}}}}));
}

TEST(RemoteDeletionSettle, PendingDeletesSettleOnlyForSelectedCategories) {
  SyncState state;
  state.items["memory\nm1"] = synced("m1", "1");
  state.items["memory\nm2"] = synced("m2", "1");
  state.items["skill\nk1"] = synced("k1", "1");
  state.pending_cloud_delete_keys = {
      {"memory\nm1", "m1"}, {"memory\nm2", "m2"}, {"skill\nk1", "k1"}, {"nofeed", "x"}};
  const std::unordered_set<std::string> deleted{"m1", "k1"};
  RemoteIndex index;
  index["memory\nm2"] = RemoteItem{};

  SyncState incremental = state;
  auto changes = reconcile_pending_cloud_deletes(incremental, index, deleted, false, {"memory"});
  EXPECT_TRUE(changes.changed);
  EXPECT_EQ(changes.removed_keys, std::vector<std::string>{"memory\nm1"});
  EXPECT_FALSE(incremental.items.contains("memory\nm1"));
  EXPECT_TRUE(incremental.locally_retained_keys.contains("memory\nm1"));
  EXPECT_TRUE(incremental.pending_cloud_delete_keys.contains("memory\nm2"));  // not mentioned
  EXPECT_TRUE(incremental.pending_cloud_delete_keys.contains("skill\nk1"));   // not selected

  SyncState full = state;
  auto settled = reconcile_pending_cloud_deletes(full, index, {}, true, {"memory"});
  EXPECT_EQ(settled.removed_keys, std::vector<std::string>{"memory\nm1"});  // missing from the inventory
  EXPECT_FALSE(full.pending_cloud_delete_keys.contains("memory\nm2"));      // still in the cloud: entry goes
  EXPECT_TRUE(full.items.contains("memory\nm2"));

  index["skill\nk-new"] = RemoteItem{};
  index["skill\nk-new"].id = "k1";
  const auto keys = keys_touched_by_changes(index, state, {"m1"});
  EXPECT_TRUE(keys.contains("skill\nk1"));  // the old key of an item listed under a new one
  EXPECT_TRUE(keys.contains("memory\nm1"));
  EXPECT_FALSE(keys.contains("memory\nnone"));
  EXPECT_EQ(collect_text_set(nullptr).size(), 0u);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
