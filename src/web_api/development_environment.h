#pragma once
// Handler logic of GET and PUT /api/v1/development/environment (mounted in beta builds only), and the
// start-up read of the stored override.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "common/json_record.h"
#include "common/result.h"

namespace tarvo::web_api {

struct DevEnvironmentRequest {
  std::string tenant;
  std::string ops;

  static auto json_record() {
    return tarvo::record("DevEnvironmentRequest", tarvo::field("tenant", &DevEnvironmentRequest::tenant),
                         tarvo::field("ops", &DevEnvironmentRequest::ops));
  }
};

// {"currentTenant","currentOps","isOverride","presets":[{"key","tenant","ops"} x3]}
nlohmann::json dev_environment_view();

// The stored form: {"ops":...,"tenant":...} with no white space.
std::string dev_environment_stored_text(const auth::CloudEndpoints& pair);

nlohmann::json get_development_environment();

// Normalises and installs the pair, then stores it under "dev_environment" in the global configuration of
// `data_home` (or removes the key when there is no override). A store failure is the error; the override
// in memory has changed by then.
Result<nlohmann::json> put_development_environment(const std::filesystem::path& data_home,
                                                   const DevEnvironmentRequest& request);

// Web API start: in a beta build, hands the stored "dev_environment" (none when missing or unreadable) to
// set_dev_environment; otherwise leaves the override absent.
void load_dev_environment_at_start(const std::filesystem::path& data_home, bool beta_build);

}  // namespace tarvo::web_api
