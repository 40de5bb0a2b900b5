#include "auth/cloud_endpoints.h"

#include <mutex>

#include "log_context.h"
#include "platform/environment.h"

namespace tarvo::auth {

namespace {

struct Override {
  std::mutex mutex;
  std::optional<CloudEndpoints> endpoints;
};

Override& process_override() {
  static Override o;
  return o;
}

}  // namespace

void set_cloud_base_urls_override(std::optional<CloudEndpoints> endpoints) {
  auto& o = process_override();
  std::lock_guard lock(o.mutex);
  o.endpoints = std::move(endpoints);
}

std::optional<CloudEndpoints> cloud_base_urls_override() {
  auto& o = process_override();
  std::lock_guard lock(o.mutex);
  return o.endpoints;
}

CloudEndpoints default_cloud_base_urls() {
  if (auto set = cloud_base_urls_override()) return std::move(*set);
  return {platform::env_var("TARVO_CLOUD_TENANT_URL").value_or(TARVO_DEFAULT_CLOUD_TENANT_URL),
          platform::env_var("TARVO_CLOUD_OPS_URL").value_or(TARVO_DEFAULT_CLOUD_OPS_URL)};
}

CloudEndpoints resolve_cloud_base_urls(bool beta_build) {
  if (beta_build) {
    if (auto override_pair = log_context::current_dev_environment()) return std::move(*override_pair);
  }
  return default_cloud_base_urls();
}

}  // namespace tarvo::auth
