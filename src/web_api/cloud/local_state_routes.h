#pragma once
// What this computer last synchronised, for the front end to compare with the cloud (GET local-state), and
// the binding of a parked cloud memory project to a local folder (POST memory-projects/{id}/bind).
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

struct BindCloudMemoryProjectRequest {
  std::string path;
  static auto json_record() {
    return tarvo::record("BindCloudMemoryProjectRequest",
                         tarvo::field("path", &BindCloudMemoryProjectRequest::path))
        .accept_array();
  }
};

// The answer, from the sync state, the bindings and the parked memory folders of the user root (unreadable
// parts are left out), and the item kinds this computer syncs, which the page offers to choose
// ("itemKinds": [{"category", "label"}]). Blocking.
nlohmann::json local_sync_state_value(const std::filesystem::path& user_root);
// Parked memory projects (.cloud-unlinked/<id>) that are not bound and hold at least one readable entry,
// sorted. Blocking.
std::vector<std::string> unlinked_memory_project_ids(const std::filesystem::path& user_root);

RouteHandler get_cloud_storage_local_state;
InputRouteHandler<BodyOf<BindCloudMemoryProjectRequest>, 1> post_cloud_storage_memory_projects_bind;

}  // namespace tarvo::web_api
