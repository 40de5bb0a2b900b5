#pragma once
// Process-wide context of one piece of work: the "turn" and "agent" spans that tie its log lines and cloud
// requests to one trace id, and the development environment override of the cloud's base URLs.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/cloud_endpoints.h"
#include "log_span.h"

namespace tarvo::log_context {

inline constexpr std::string_view kTarget = "app_lib::log_context";

// A "turn" span under the calling thread's current span, if any. Inert before logging is installed.
log::Span turn_span();
// An "agent" span under `parent`; with an inert parent it is a root (still taking the trace id of the
// current span when there is one). Inert before logging is installed.
log::Span agent_span(const log::Span& parent);

// Trims white space and every trailing "/" from both; none when either ends up empty or the pair is the
// built-in one.
std::optional<auth::CloudEndpoints> normalize_dev_environment(std::string_view tenant, std::string_view ops);

// An optional pair behind a reader-writer lock. A writer that fails half-way poisons it: later writes are
// dropped (the value stays) and reads give none.
class DevEnvironmentOverride {
 public:
  void replace(std::optional<auth::CloudEndpoints> value);
  std::optional<auth::CloudEndpoints> get() const;
  // Runs `change` on the value under the write lock; an exception leaving it poisons the lock.
  void update(const std::function<void(std::optional<auth::CloudEndpoints>&)>& change);
  bool poisoned() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<auth::CloudEndpoints> value_;
  bool poisoned_ = false;
};

DevEnvironmentOverride& process_dev_environment();

// Replaces the process-wide override from the stored "dev_environment" text: an object with string
// members "tenant" and "ops". No text, bad JSON or any other shape clears it.
void set_dev_environment(std::optional<std::string_view> stored);
std::optional<auth::CloudEndpoints> current_dev_environment();

}  // namespace tarvo::log_context
