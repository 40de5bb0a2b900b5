/*
 * Chooses the pair of cloud addresses that requests go to. In a beta build the stored development
 * pair comes first; otherwise a pair set for the process wins, then the environment variables,
 * then the built-in defaults. Both overrides are shared by the whole process, guarded by locks and
 * handed out as copies. A stored development pair passes through normalize_dev_environment before
 * it is kept.
 */
#include "auth/cloud_endpoints.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "net/missing_base_address.h"
#include "platform/environment.h"

namespace tarvo::auth {

namespace {

struct Override {
  std::mutex mutex;
  std::optional<CloudEndpoints> endpoints;
};

// A function-local static is built on first use, and thread-safely, so this also works when called
// during static initialisation.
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
  // The copy is made before the lock is released, so a caller never holds a reference into the
  // shared value.
  return o.endpoints;
}

CloudEndpoints default_cloud_base_urls() {
  // A call made while no address is set names the two variables instead of failing on an unusable URL.
  static const bool text_set =
      (net::set_missing_base_address_text(std::string(kCloudAddressMissingText)), true);
  (void)text_set;
  // A set pair replaces both addresses as a unit; the environment is then not consulted, even if
  // one of the two is blank.
  if (auto set = cloud_base_urls_override()) return std::move(*set);
  // Each address falls back on its own, so the tenant one can come from the environment while the
  // ops one is the default.
  return {platform::env_var("TARVO_CLOUD_TENANT_URL").value_or(TARVO_DEFAULT_CLOUD_TENANT_URL),
          platform::env_var("TARVO_CLOUD_OPS_URL").value_or(TARVO_DEFAULT_CLOUD_OPS_URL)};
}

// Tests the default pair only. A stored development pair does not count here, even in a beta
// build.
bool cloud_base_urls_configured() {
  const CloudEndpoints pair = default_cloud_base_urls();
  return !unicode::trim(pair.tenant).empty() && !unicode::trim(pair.ops).empty();
}

CloudEndpoints resolve_cloud_base_urls(bool beta_build) {
  if (beta_build) {
    if (auto override_pair = current_dev_environment()) return std::move(*override_pair);
  }
  return default_cloud_base_urls();
}

namespace {

// "  host/api//  " gives "host/api", and "///" gives an empty text. The result points into the
// argument's memory, so it must be copied before that goes away.
std::string_view normalize_url(std::string_view text) {
  std::string_view v = unicode::trim(text);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<CloudEndpoints> normalize_dev_environment(std::string_view tenant, std::string_view ops) {
  const std::string_view t = normalize_url(tenant);
  const std::string_view o = normalize_url(ops);
  if (t.empty() || o.empty()) return std::nullopt;
  const CloudEndpoints defaults = default_cloud_base_urls();
  // Both must match to count as no override; if one differs, the whole pair is kept. The
  // comparison uses the defaults in force now and is not repeated when they change later.
  if (t == defaults.tenant && o == defaults.ops) return std::nullopt;
  return CloudEndpoints{std::string(t), std::string(o)};
}

// The change runs under the exclusive lock, so it must not call back into this object. Once the
// mark is left behind, later updates return without doing anything or reporting it.
void DevEnvironmentOverride::update(const std::function<void(std::optional<CloudEndpoints>&)>& change) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return;
  // Marked before the change and cleared after it, so a change that throws leaves the mark behind.
  poisoned_ = true;
  change(value_);
  poisoned_ = false;
}

void DevEnvironmentOverride::replace(std::optional<CloudEndpoints> value) {
  // Capturing by reference is enough because update runs the function before it returns.
  update([&value](std::optional<CloudEndpoints>& slot) { slot = std::move(value); });
}

std::optional<CloudEndpoints> DevEnvironmentOverride::get() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::nullopt;
  return value_;
}

bool DevEnvironmentOverride::poisoned() const {
  std::shared_lock lock(mutex_);
  return poisoned_;
}

DevEnvironmentOverride& process_dev_environment() {
  static DevEnvironmentOverride instance;
  return instance;
}

// No text, malformed JSON, a value that is not an object, and a missing or non-string member all
// leave the value empty, which clears any earlier development pair.
void set_dev_environment(std::optional<std::string_view> stored) {
  std::optional<CloudEndpoints> value;
  if (stored) {
    // With exceptions turned off, a parse failure gives a discarded value, for which is_object()
    // is false.
    const auto doc = nlohmann::json::parse(stored->begin(), stored->end(), nullptr, false);
    if (doc.is_object()) {
      const auto tenant = doc.find("tenant");
      const auto ops = doc.find("ops");
      if (tenant != doc.end() && ops != doc.end() && tenant->is_string() && ops->is_string()) {
        value = normalize_dev_environment(tenant->get_ref<const std::string&>(),
                                          ops->get_ref<const std::string&>());
      }
    }
  }
  try {
    process_dev_environment().replace(std::move(value));
  } catch (const std::exception&) {
    // The lock is poisoned now; the old value stays and reads give none.
  }
}

std::optional<CloudEndpoints> current_dev_environment() { return process_dev_environment().get(); }

}  // namespace tarvo::auth
