#include "auth/cloud_endpoints.h"

#include "log_context.h"
#include "platform/environment.h"

namespace tarvo::auth {

CloudEndpoints default_cloud_base_urls() {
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
