#pragma once
// The two base URLs of the maker's cloud: the tenant service and the operations service, and the
// process-wide development environment override of them.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tarvo::auth {

struct CloudEndpoints {
  std::string tenant;
  std::string ops;
  bool operator==(const CloudEndpoints&) const = default;
};

// The built-in pair: TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL when set, else the build's defaults.
CloudEndpoints default_cloud_base_urls();

// What every cloud client uses: in a beta build the development override when one is set, otherwise the
// built-in pair.
CloudEndpoints resolve_cloud_base_urls(bool beta_build);

// Trims white space and every trailing "/" from both; none when either ends up empty or the pair is the
// built-in one.
std::optional<CloudEndpoints> normalize_dev_environment(std::string_view tenant, std::string_view ops);

// An optional pair behind a reader-writer lock. A writer that fails half-way poisons it: later writes are
// dropped (the value stays) and reads give none.
class DevEnvironmentOverride {
 public:
  void replace(std::optional<CloudEndpoints> value);
  std::optional<CloudEndpoints> get() const;
  // Runs `change` on the value under the write lock; an exception leaving it poisons the lock.
  void update(const std::function<void(std::optional<CloudEndpoints>&)>& change);
  bool poisoned() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<CloudEndpoints> value_;
  bool poisoned_ = false;
};

DevEnvironmentOverride& process_dev_environment();

// Replaces the process-wide override from the stored "dev_environment" text: an object with string
// members "tenant" and "ops". No text, bad JSON or any other shape clears it.
void set_dev_environment(std::optional<std::string_view> stored);
std::optional<CloudEndpoints> current_dev_environment();

}  // namespace tarvo::auth
