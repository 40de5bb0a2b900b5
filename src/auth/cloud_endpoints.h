#pragma once
// The two base URLs of the maker's cloud: the tenant service and the operations service.
#include <optional>
#include <string>

namespace tarvo::auth {

struct CloudEndpoints {
  std::string tenant;
  std::string ops;
  bool operator==(const CloudEndpoints&) const = default;
};

// The built-in pair: the process override when set, else TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL
// when set, else the build's defaults.
CloudEndpoints default_cloud_base_urls();

// Replaces the environment's pair for this process until cleared with nullopt (a test pointing the clients
// at a loopback peer). Unlike changing the environment it is safe while other threads run.
void set_cloud_base_urls_override(std::optional<CloudEndpoints> endpoints);
std::optional<CloudEndpoints> cloud_base_urls_override();

// What every cloud client uses: in a beta build the development override when one is set, otherwise the
// built-in pair.
CloudEndpoints resolve_cloud_base_urls(bool beta_build);

}  // namespace tarvo::auth
