#include "web_api/development_environment.h"

#include "auth/cloud_endpoints.h"
#include "platform/environment.h"
#include "storage/global_config_store.h"

namespace tarvo::web_api {

namespace {

using nlohmann::json;

// The "test" and "pre" deployments are the maker's addresses; they come from the environment like the
// built-in pair.
auth::CloudEndpoints preset_from_env(const char* tenant_var, const char* ops_var) {
  return {platform::env_var(tenant_var).value_or(""), platform::env_var(ops_var).value_or("")};
}

storage::GlobalConfigStore global_store(const std::filesystem::path& data_home) {
  return storage::GlobalConfigStore::open(data_home / "global");
}

}  // namespace

json dev_environment_view() {
  const auto override_pair = auth::current_dev_environment();
  const auth::CloudEndpoints defaults = auth::default_cloud_base_urls();
  const auth::CloudEndpoints& current = override_pair ? *override_pair : defaults;
  const std::pair<const char*, auth::CloudEndpoints> presets[] = {
      {"test", preset_from_env("TARVO_CLOUD_TEST_TENANT_URL", "TARVO_CLOUD_TEST_OPS_URL")},
      {"pre", preset_from_env("TARVO_CLOUD_PRE_TENANT_URL", "TARVO_CLOUD_PRE_OPS_URL")},
      {"prod", defaults},
  };
  json list = json::array();
  for (const auto& [key, pair] : presets)
    list.push_back({{"key", key}, {"tenant", pair.tenant}, {"ops", pair.ops}});
  return {{"currentTenant", current.tenant},
          {"currentOps", current.ops},
          {"isOverride", override_pair.has_value()},
          {"presets", std::move(list)}};
}

std::string dev_environment_stored_text(const auth::CloudEndpoints& pair) {
  return json{{"ops", pair.ops}, {"tenant", pair.tenant}}.dump();
}

json get_development_environment() { return dev_environment_view(); }

Result<json> put_development_environment(const std::filesystem::path& data_home,
                                         const DevEnvironmentRequest& request) {
  auto value = auth::normalize_dev_environment(request.tenant, request.ops);
  try {
    auth::process_dev_environment().replace(value);
  } catch (const std::exception&) {
    // Poisoned: the override stays as it was.
  }
  auto store = global_store(data_home);
  const Status saved = value ? store.set("dev_environment", dev_environment_stored_text(*value))
                             : store.remove("dev_environment");
  if (!saved) return fail(saved.error());
  return dev_environment_view();
}

void load_dev_environment_at_start(const std::filesystem::path& data_home, bool beta_build) {
  if (!beta_build) return;
  auto stored = global_store(data_home).get("dev_environment");
  if (stored && *stored) {
    auth::set_dev_environment(**stored);
  } else {
    auth::set_dev_environment(std::nullopt);
  }
}

}  // namespace tarvo::web_api
