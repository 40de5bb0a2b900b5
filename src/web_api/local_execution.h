#pragma once
// Converting a synchronised employee or schedule to local execution: its local marker is written and its
// managed marker removed, under the user storage's read lock and only for the account that was active
// when the request began.
#include <functional>
#include <string>

#include "common/json_record.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

struct CloudStorageLocalExecutionRequest {
  std::string resource_type;  // "resourceType"
  std::string resource_id;    // "resourceId"

  static auto json_record() {
    return tarvo::record("CloudStorageLocalExecutionRequest",
                         tarvo::field("resourceType", &CloudStorageLocalExecutionRequest::resource_type),
                         tarvo::field("resourceId", &CloudStorageLocalExecutionRequest::resource_id));
  }
};

// The conversion itself, after the origin check: {"converted":true} or the error to answer. Blocking (it
// writes and removes marker files).
ApiResult<nlohmann::json> convert_to_local_execution(const storage::CurrentUserStorage& storage,
                                                     const CloudStorageLocalExecutionRequest& request);

// POST /api/v1/cloud-storage/execution-local: 200 {"converted":true} or the error answer.
ApiResponse post_cloud_storage_execution_local(const Headers& headers, const OriginPolicy& origins,
                                               const storage::CurrentUserStorage& storage,
                                               const CloudStorageLocalExecutionRequest& request);

namespace testing {
// Runs `hook` once, in the next conversion, after the signed-in account was read and before the read lock
// is taken: where a login or logout of another request can land.
void run_before_next_commit_lock(std::function<void()> hook);
}  // namespace testing

}  // namespace tarvo::web_api
