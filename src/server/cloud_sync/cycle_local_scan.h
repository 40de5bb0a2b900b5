#pragma once
// The local side of one cycle: the local scan over the user's data with the keys the state keeps out, the
// local map it leaves, and the disk-space plan of the downloads the work list implies.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/change_scoping.h"
#include "server/cloud_sync/disk_space_plan.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

struct CycleLocalView {
  LocalScan scan;
  std::set<std::string> excluded_keys;
  std::map<std::string, LocalSyncItem> local_map;
  // When each file-backed item last changed on disk (Unix ms), read on the scan's worker.
  std::unordered_map<std::string, std::uint64_t> changed_at_ms;
};

struct CycleScanInput {
  std::filesystem::path data_home;
  std::filesystem::path user_root;
  std::shared_ptr<storage::file_store::FileStore> store;
  RemoteIndex remote;
  SyncState state;  // a copy: the scan runs on a worker
  std::unordered_set<std::string> selected;
  std::set<std::string> busy_keys;
};

// Blocking. Excluded: locallyRetainedKeys that the cloud does not hold again, and the keys of pending cloud
// deletes; they leave the items and the held keys.
Result<CycleLocalView> scan_local_side(const CycleScanInput& input);

// The downloads the work list implies (remote items not yet taken in, held keys and retired legacy items
// left out) and the local bytes they replace; a skill path that does not join safely or an unsafe
// conversation id is an error.
Result<DiskSpacePlan> plan_disk_space(const CycleLocalView& view, const RemoteIndex& remote,
                                      const SyncState& state, const std::vector<std::string>& work_list,
                                      const std::filesystem::path& store_root,
                                      const std::filesystem::path& user_root);

}  // namespace tarvo::server::cloud_sync
