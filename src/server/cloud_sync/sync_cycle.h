#pragma once
// One reconciliation run for the signed-in account, under the process-wide sync lock: the account and its
// session, the storage consent, the cloud's preferences (stored locally first), the sync state, the change
// listing after the later of the cursor and the ignored revision, then the probe's end or the apply gate,
// the remote view and the settling of pending cloud deletes. Every failure carries its stage label
// outermost; the account is checked after every request and before every local write.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "server/cloud_sync/sync_cycle_summary.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::cloud_sync {

// The storage consent's status as the legal-consent service answers it.
class ConsentStatusSource {
 public:
  virtual ~ConsentStatusSource() = default;
  virtual async::Task<cloud_storage::CloudResult<nlohmann::json>> consent_status(
      cloud_storage::CloudStorageSession session) = 0;
};
// GET "cloud_storage_consent/status" through the legal-consent client of the signed-in account.
std::shared_ptr<ConsentStatusSource> legal_consent_status_source(std::shared_ptr<auth::AuthManager> auth);

struct SyncAccountScope {
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
  std::uint64_t generation = 0;
};

struct SyncCycleOptions {
  std::optional<SyncAccountScope> account_scope;  // none: the account active now
  bool force_apply = false;
  bool idle_full = false;
  bool remote_only = false;
  bool probe_only = false;
  bool outbound_only = false;
  std::optional<std::set<std::string>> item_ids;
};

struct SyncCycleContext {
  std::shared_ptr<storage::CurrentUserStorage> storage;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<ConsentStatusSource> consent;  // none: legal_consent_status_source(auth)
};

// A summary of the mode with every count 0, nothing pending, not deferred.
SyncCycleSummary off_sync_summary(std::string mode);

async::Task<cloud_storage::CloudResult<SyncCycleSummary>> cloud_sync_cycle(SyncCycleContext context,
                                                                           SyncCycleOptions options);

}  // namespace tarvo::server::cloud_sync
