#pragma once
// What a cycle reads of the cloud before it looks at local files: the change feed folded across its pages
// (a later change of an id replaces an earlier one and revives an item an earlier page deleted), and the
// full inventory paged by its cursor. Request failures keep the cloud's error under their stage label.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/remote_item.h"

namespace tarvo::server::cloud_sync {

inline constexpr std::string_view kFeedNotAdvancingText = "云端变更游标未推进";
inline constexpr std::string_view kInventoryCursorInvalidText = "云端项目分页游标无效";
inline constexpr std::string_view kInventoryCursorStuckText = "云端项目分页游标未推进";

// The cloud's error under a stage label, its HTTP status, code and request id kept.
cloud_storage::CloudError staged_cloud_error(std::string_view stage, cloud_storage::CloudError error);

// The change feed's pages folded into one change set; only the per-id maps and the id sets are held.
class ChangeFeedFold {
 public:
  explicit ChangeFeedFold(std::optional<std::string> start) : cursor_(start), latest_(std::move(start)) {}
  // The path of the next page to ask for.
  std::string next_path() const;
  // Folds the page asked with next_path(); true when another page follows, the feed's error when it
  // claims more without moving on. A page that is not what the feed sends (no object, "items" or
  // "hasMore" missing, a member or an element of another type) is the unreadable answer, under
  // "cloud_sync_stage=changes_decode", and folds nothing.
  cloud_storage::CloudResult<bool> fold(const nlohmann::json& page);
  // items, deletedItems, deletedItemIds, retainLocalDeletedItemIds, changedItemCount,
  // estimatedDownloadBytes, hasConflicts, latestRevision (null when none is known).
  nlohmann::json merged() const;

 private:
  std::optional<std::string> cursor_;
  std::optional<std::string> latest_;
  std::map<std::string, nlohmann::json> items_, deleted_entries_;
  std::set<std::string> deleted_ids_, retained_ids_;
  std::uint64_t changed_ = 0, bytes_ = 0;
  bool conflicts_ = false;
};

async::Task<cloud_storage::CloudResult<nlohmann::json>> load_remote_changes(
    cloud_storage::CloudStorageSession session, std::optional<std::string> start);

// The inventory's pages, decoded item by item.
class InventoryPager {
 public:
  std::string next_path() const;
  // Takes the page asked with next_path(): true when another page follows. A page that is not an object
  // with an "items" array and a boolean "hasMore", or whose items do not decode, is the unreadable answer
  // under "cloud_sync_stage=inventory_decode" (the listing is then not whole, so nothing may be taken for
  // missing from it); the cursor failures come without a label.
  cloud_storage::CloudResult<bool> take(const nlohmann::json& page);
  std::vector<RemoteItem>& items() { return items_; }

 private:
  std::optional<std::string> cursor_;
  std::vector<RemoteItem> items_;
};

async::Task<cloud_storage::CloudResult<std::vector<RemoteItem>>> load_remote_inventory(
    cloud_storage::CloudStorageSession session);

}  // namespace tarvo::server::cloud_sync
