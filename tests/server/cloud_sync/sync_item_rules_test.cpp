// The item rules the engine shares: key categories, the effective copy kind, whether the state still
// describes a cloud item or a listed deletion, the legacy memory project and the size limits.
#include "server/cloud_sync/sync_item_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

// Base item for the tests: key "memory\nm1", hash "h", size 1. Only the id and revision vary, so a
// state entry holding the same id, revision and hash describes this item, and any one changed
// field breaks the match.
RemoteItem remote(std::string id, std::string revision) {
  RemoteItem item;
  item.id = std::move(id);
  item.category = "memory";
  item.logical_key = "m1";
  item.display_name = "记忆";
  item.revision = std::move(revision);
  item.content_sha256 = "h";
  item.size_bytes = 1;
  return item;
}

// Spells the item the way a cloud listing does, with camelCase names. A relation such as
// originType is left out when unset rather than written as null, so a plain item gives a value
// without relations.
json value_of(const RemoteItem& item) {
  json v{{"id", item.id},
         {"category", item.category},
         {"logicalKey", item.logical_key},
         {"displayName", item.display_name},
         {"revision", item.revision},
         {"contentSha256", item.content_sha256},
         {"sizeBytes", item.size_bytes},
         {"hasConflict", item.has_conflict},
         {"copyKind", item.copy_kind}};
  if (item.origin_type) v["originType"] = *item.origin_type;
  return v;
}

TEST(SyncItemRules, KeyCategoryAndCopyKind) {
  // An item key is the category, a line feed, then the logical key. With no line feed, or with
  // nothing before it, there is no category and the answer is the empty string.
  EXPECT_EQ(item_key_category("employee\na/b"), "employee");
  EXPECT_EQ(item_key_category("employee"), "");
  EXPECT_EQ(item_key_category("\nx"), "");
  struct Row {
    const char* copy_kind;
    bool conflict_copy;
    const char* effective;
    bool is_copy;
  };
  // A copy kind that is set wins over the older flag: "restore" stays "restore" although
  // conflict_copy is true. The flag counts only when the kind is empty, and a kind other than
  // conflict or restore, such as "other", does not make the item a copy.
  const Row rows[] = {{"", true, "conflict", true},
                      {"restore", true, "restore", true},
                      {"", false, "", false},
                      {"other", true, "other", false}};
  for (const auto& row : rows) {
    RemoteItem item = remote("i", "1");
    item.copy_kind = row.copy_kind;
    item.is_conflict_copy = row.conflict_copy;
    EXPECT_EQ(effective_copy_kind(item), row.effective);
    EXPECT_EQ(is_conflict_or_restore_copy(item), row.is_copy);
  }
}

TEST(SyncItemRules, RelationshipFingerprintIgnoresDevicesAndBucketOrder) {
  RemoteItem item = remote("i", "1");
  item.contributing_device_ids = {"d1"};
  // Contributing devices alone give no fingerprint at all, which is what a state entry with
  // nullopt in that place stands for.
  EXPECT_FALSE(relationship_fingerprint(item));
  item.origin_type = "tool_generated";
  // Seven fields are joined by six NUL bytes, with the origin type fifth. The length must be given
  // because the text holds NULs: 4 before the name, 14 letters, then 2 after it, the last being
  // the literal's own terminator, makes 20.
  EXPECT_EQ(relationship_fingerprint(item), std::string("\0\0\0\0tool_generated\0", 20));
  RemoteItem a = remote("i", "1"), b = a;
  // Buckets are sorted and repeats dropped before they are joined with 0x1F, so y, x, y and x, y
  // both end as x, 0x1F, y. With six empty fields in front that is 6 + 3 = 9 bytes.
  a.legacy_memory_buckets = {"y", "x", "y"};
  b.legacy_memory_buckets = {"x", "y"};
  EXPECT_EQ(relationship_fingerprint(a), relationship_fingerprint(b));
  EXPECT_EQ(relationship_fingerprint(a), std::string("\0\0\0\0\0\0x\x1fy", 9));
}

TEST(SyncItemRules, RemoteValueInSyncAndDeletedIdRecorded) {
  SyncState state;
  const RemoteItem item = remote("csitem_1", "5");
  state.items["memory\nm1"] = SyncedItem{"csitem_1", "5", "h", std::nullopt, false, "", std::nullopt};
  EXPECT_TRUE(remote_value_in_sync(value_of(item), state));
  // The state keeps no size, yet a value without sizeBytes is not in sync: an incomplete value
  // never passes as unchanged.
  json no_size = value_of(item);
  no_size.erase("sizeBytes");
  EXPECT_FALSE(remote_value_in_sync(no_size, state));
  EXPECT_FALSE(remote_value_in_sync(value_of(remote("csitem_1", "6")), state));
  // Same id, revision and hash, but the entry was recorded without a fingerprint, so a newly given
  // origin type alone puts the item out of sync.
  RemoteItem related = item;
  related.origin_type = "tool_generated";
  EXPECT_FALSE(remote_value_in_sync(value_of(related), state));

  // An id counts as recorded when it is in the applied list, or when no item in the state carries
  // it, as with "nobody". Once the list is cleared, csitem_1 is still held by an item and so is
  // open again. An id that is not a string is never recorded.
  state.applied_deleted_item_ids = {"csitem_1"};
  EXPECT_TRUE(deleted_id_recorded("csitem_1", state));
  EXPECT_TRUE(deleted_id_recorded("nobody", state));
  state.applied_deleted_item_ids.clear();
  EXPECT_FALSE(deleted_id_recorded("csitem_1", state));
  EXPECT_FALSE(deleted_id_recorded(7, state));
}

TEST(SyncItemRules, LegacyMemoryProjectAndSizeLimits) {
  RemoteItem item = remote("i", "1");
  // Two ways to belong to a project: through a bucket that names it, or through a parent of
  // category legacy-memory-project whose logical key is the project. The buckets are cleared so
  // that the second half can match by parent only.
  item.parent_category = "memory";
  item.legacy_memory_buckets = {"p1"};
  EXPECT_TRUE(is_legacy_memory_project_item(item, "p1"));
  item.parent_category = "legacy-memory-project";
  item.parent_logical_key = "p2";
  item.legacy_memory_buckets.clear();
  EXPECT_FALSE(is_legacy_memory_project_item(item, "p1"));
  EXPECT_TRUE(is_legacy_memory_project_item(item, "p2"));

  struct Row {
    const char* category;
    std::uint64_t size;
    const char* failure;
  };
  // Limits are inclusive: 4194304 is 4 x 1024 x 1024 and passes, one byte more fails. A null
  // failure means accepted, and skill has no limit here, so even the largest 64-bit size passes.
  const Row rows[] = {{"employee", 4194304, nullptr},
                      {"employee", 4194305, "employee 云同步内容超过 4 MiB 限制"},
                      {"schedule", 4194305, "schedule 云同步内容超过 4 MiB 限制"},
                      {"conversation", 67108864, nullptr},
                      {"conversation", 67108865, "conversation 云同步内容超过 64 MiB 限制"},
                      {"skill", ~0ull, nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.category) + " " + std::to_string(row.size));
    auto checked = check_sync_content_size(row.category, row.size);
    if (row.failure == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), row.failure);
    }
  }
}

TEST(SyncItemRules, ListingValuesAndDeletedIdsByCategory) {
  const json listing = json::parse(R"({
    "items": [{"id":"a","category":"skill"},{"id":"b","category":"memory"},3,{"id":4,"category":"skill"}],
    "deletedItems": [{"id":"d1","category":"skill"}],
    "deletedItemIds": ["d1","d2","d3",5]
  })");
  // The bare 3 is skipped, but the entry with the number 4 as id still counts, since only its
  // category is looked at. By id it is not found: the text "4" does not match the number 4, which
  // leaves just b.
  EXPECT_EQ(item_values_with_category_in(&listing["items"], {"skill"}).size(), 2u);
  EXPECT_EQ(item_values_with_id_in(&listing["items"], {"b", "4"}).size(), 1u);
  EXPECT_TRUE(item_values_with_id_in(nullptr, {"b"}).empty());
  SyncState state;
  state.items["skill\ns2"] = SyncedItem{"d2", "1", "h", std::nullopt, false, "", std::nullopt};
  state.items["nofeed"] = SyncedItem{"d3", "1", "h", std::nullopt, false, "", std::nullopt};
  // d1 is tied to no item in the state, so nothing is left to do for it, and the 5 is dropped as
  // not a string. d2 and d3 are still held by items.
  EXPECT_EQ(unrecorded_deleted_ids(&listing["deletedItemIds"], state),
            (std::vector<std::string>{"d2", "d3"}));
  // A deleted id's category comes from deletedItems (d1) or from the key of the state item that
  // holds it (d2, under "skill\ns2"). The key "nofeed" yields no category, so d3 is not chosen.
  const DeletedIdLookups lookups = deleted_id_lookups(&listing["deletedItems"], state);
  std::unordered_set<std::string> kept;
  for (const auto& id : listing["deletedItemIds"])
    select_deleted_id_by_category(id, lookups, {"skill"}, kept);
  EXPECT_EQ(kept, (std::unordered_set<std::string>{"d1", "d2"}));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
