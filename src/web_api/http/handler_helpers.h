#pragma once
// Small helpers several handlers share: the log-level number, the global configuration file, trimmed texts
// of JSON values and the tool definitions of the builtin catalog.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "llm/model_request.h"

namespace tarvo::web_api {

// "error" 1, "warn" 2, "info" 3, "debug" 4, "trace" 5; any other text 3.
int log_level_value(std::string_view level);

// <data home>/global/config.json (nothing is read or created).
std::filesystem::path global_config_json_path(const std::filesystem::path& data_home);

// The built-in base URLs of the maker's tenant and operations APIs.
inline auth::CloudEndpoints default_cloud_base_urls() { return auth::default_cloud_base_urls(); }

// A JSON string trimmed of Unicode White_Space when something is left; none for anything else.
std::optional<std::string> json_trimmed_text(const nlohmann::json& value);

// One definition (name, description, input schema) per tool of the global tool catalog, in the catalog's
// order; a name whose entry has gone meanwhile is skipped.
std::vector<llm::ToolDefinition> catalog_tool_definitions();

// The release of a tool registry: every name it registered in the global tool catalog is withdrawn once;
// names the catalog no longer holds are ignored.
void drop_tool_registry(const std::vector<std::string>& catalog_registrations);

}  // namespace tarvo::web_api
