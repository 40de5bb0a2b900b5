#pragma once
// The manual sync run behind POST /cloud-storage/sync: one cycle for the signed-in account, its
// diagnostics records, and the publication of the result (status and "cloud-sync:applied") only while the
// account is the one that asked.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "server/cloud_sync/sync_cycle.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

struct CloudStorageSyncRequest {
  bool force_apply = false;
  std::optional<std::vector<std::string>> item_ids;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CloudStorageSyncRequest",
                         field("forceApply", &CloudStorageSyncRequest::force_apply),
                         field("itemIds", &CloudStorageSyncRequest::item_ids));
  }
};

// The stage named by the first text of the chain that starts with "cloud_sync_stage=".
std::optional<std::string> failure_stage_from_error(const Error& error);
// The user's message of a failed cycle: the first text of the chain below the stage labels.
std::string failure_message_below_stages(const Error& error);

async::Task<ApiResult<nlohmann::json>> run_manual_cloud_sync(
    std::vector<std::string> item_ids, std::shared_ptr<WebApiState> api, bool force_apply,
    std::shared_ptr<server::cloud_sync::ConsentStatusSource> consent = nullptr);

}  // namespace tarvo::web_api
