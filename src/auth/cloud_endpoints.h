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

// What a cloud call answers, before any network work, while the deployment has set no cloud address.
inline constexpr std::string_view kCloudAddressMissingText =
    "未配置云端地址：请设置环境变量 TARVO_CLOUD_TENANT_URL 和 TARVO_CLOUD_OPS_URL（想先试用，可运行 bash "
    "scripts/run-server.sh --local-cloud）";

// The built-in pair: the process override when set, else TARVO_CLOUD_TENANT_URL and TARVO_CLOUD_OPS_URL
// when set, else the build's defaults.
CloudEndpoints default_cloud_base_urls();
// Whether both addresses of the built-in pair are set.
bool cloud_base_urls_configured();

// Replaces the environment's pair for this process until cleared with nullopt (a test pointing the clients
// at a loopback peer). Unlike changing the environment it is safe while other threads run.
void set_cloud_base_urls_override(std::optional<CloudEndpoints> endpoints);
std::optional<CloudEndpoints> cloud_base_urls_override();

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
