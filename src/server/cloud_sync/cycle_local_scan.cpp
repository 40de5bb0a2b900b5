/*
 * Builds the picture of the local data that a cycle compares with the cloud, then estimates the
 * downloads from it. scan_local_side settles the excluded keys, runs the scan with them and moves
 * its items into a map by key. plan_disk_space reads that map together with the held, skipped and
 * legacy keys left in the scan, so it needs a finished view. It only adds up sizes and downloads
 * nothing.
 */
#include "server/cloud_sync/cycle_local_scan.h"

#include <sys/stat.h>

#include "server/cloud_sync/legacy_retirement.h"
#include "server/cloud_sync/local_items_pass.h"
#include "server/cloud_sync/merge_decisions.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/local_scan_stage.h"

namespace tarvo::server::cloud_sync {

Result<CycleLocalView> scan_local_side(const CycleScanInput& input) {
  CycleLocalView view;
  // A retained key that the cloud holds again is let back in, while a pending cloud delete stays
  // out even though the cloud still has the item.
  for (const auto& key : input.state.locally_retained_keys)
    if (!input.remote.contains(key)) view.excluded_keys.insert(key);
  for (const auto& [key, id] : input.state.pending_cloud_delete_keys) view.excluded_keys.insert(key);

  projects::LocalScanInput scan_input;
  scan_input.roots = {input.data_home, input.user_root};
  for (const auto& [key, item] : input.remote) scan_input.remote_items.emplace_back(key, item);
  scan_input.synced_items = input.state.items;
  scan_input.enabled_categories = std::set<std::string>(input.selected.begin(), input.selected.end());
  scan_input.busy_keys = input.busy_keys;
  scan_input.exclusions = view.excluded_keys;
  scan_input.index_artifacts = true;
  auto scanned = projects::prepare_local_scan(scan_input, local_scan_passes(input.store));
  if (!scanned) return fail(scanned.error());
  view.scan = std::move(*scanned);
  // Applied to the scan's result as well, so an excluded key is not left among the held ones.
  for (const auto& key : view.excluded_keys) view.scan.held_keys.erase(key);
  for (auto& item : view.scan.items) {
    std::string key = local_item_key(item);
    if (view.excluded_keys.contains(key)) continue;
    if (item.local_path) {
      // 1700000000 s and 123456789 ns give 1700000000123. Times at or before 1970 are left out,
      // which keeps the unsigned conversion valid; an item without an entry has no known time.
      struct stat st {};
      // A regular file's time is its content's; a folder's says nothing of the files in it.
      if (::stat(item.local_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec > 0)
        view.changed_at_ms[key] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
    }
    // Key and item are moved away here, so everything that reads them has to come before.
    view.local_map.emplace(std::move(key), std::move(item));
  }
  // The items left in the list are moved-from or excluded; local_map is the one to use from here
  // on.
  view.scan.items.clear();
  return view;
}

// Each key of the work list either drops out through a continue or adds one download. A key the
// cloud does not hold drops out, as there is nothing to fetch.
Result<DiskSpacePlan> plan_disk_space(const CycleLocalView& view, const RemoteIndex& remote,
                                      const SyncState& state, const std::vector<std::string>& work_list,
                                      const std::filesystem::path& store_root,
                                      const std::filesystem::path& user_root) {
  DiskSpacePlan plan;
  for (const auto& key : work_list) {
    if (view.scan.held_keys.contains(key) || view.scan.skipped_keys.contains(key)) continue;
    const auto cloud = remote.find(key);
    if (cloud == remote.end()) continue;
    const RemoteItem& item = cloud->second;
    const auto found = state.items.find(key);
    const SyncedItem* synced = found != state.items.end() ? &found->second : nullptr;
    const auto local = view.local_map.find(key);
    if (local != view.local_map.end()) {
      // Nothing is fetched when only the artifact relationship needs a refresh, or when revision
      // and metadata match the last sync. A local item with no sync record is counted.
      if (synced != nullptr &&
          (artifact_relationship_refresh_only(local->second, item, *synced) ||
           (item.revision == synced->revision && synced_matches_remote_meta(*synced, item))))
        continue;
    } else if (synced != nullptr) {
      // Gone here but unchanged in the cloud since the last sync, so no download is planned; a
      // newer revision is counted.
      if (item.revision == synced->revision) continue;
    } else {
      // A legacy item whose replacement exists, or a file of a skill folder known here or in the cloud, is
      // retired rather than downloaded.
      std::optional<MigrationEntry> entry;
      if (const auto migration = view.scan.legacy_migrations.find(key);
          migration != view.scan.legacy_migrations.end())
        entry = migration_entry_of(migration->second);
      if (!migration_replacement_missing(entry, view.local_map, remote)) continue;
      auto target = nested_skill_item_target(user_root, item);
      if (!target) return fail(target.error());
      if (!skill_folder_absent(*target, view.local_map, remote)) continue;
    }
    std::uint64_t local_bytes = 0;
    if (local != view.local_map.end()) {
      // A kind with its own measure is asked for the bytes on disk; for the others the size found
      // by the scan is used. An item absent here replaces 0 bytes.
      if (const SyncItemKind* kind = find_sync_item_kind(item.category);
          kind != nullptr && kind->local_size) {
        auto size = kind->local_size(store_root, item.logical_key);
        if (!size) return fail(size.error());
        local_bytes = *size;
      } else {
        local_bytes = local->second.size_bytes;
      }
    }
    plan.add(item.size_bytes, local_bytes);
  }
  return plan;
}

}  // namespace tarvo::server::cloud_sync
