#pragma once
// The permission questions that wait for the user, in memory, keyed by tool call id. The running turn
// inserts one and awaits the returned receiver; the web API, IM replies and the session runtime resolve it;
// stopping a session cancels all of its requests. The mutex is held only for a map operation: answers are
// sent outside it.
//
//   auto rx = store->insert_pending_permission_request(request);        // Result<receiver>
//   Result<PermissionResolution> answer = co_await rx->receive();
//   store->resolve_pending_permission_record("call-1", resolution::Approve{});  // elsewhere
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/oneshot_sender.h"
#include "common/result.h"
#include "runtime/run/permission_mode.h"
#include "runtime/permissions/permission_rules.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::permissions {

inline constexpr const char* kSessionStoppedPermissionMessage =
    "Permission request cancelled because the session was stopped.";

struct PendingPermissionRequest {
  std::string tool_call_id;  // the key
  std::string conversation_id;
  std::string run_id;
  std::string tool_name;
  std::vector<std::string> capability_scopes;
  std::string message;
  std::vector<std::string> suggestions;
  std::vector<RuleSource> remember_options;
  tools::RuntimeToolCall tool_call;
  std::optional<std::string> path_auth_scope;
  std::optional<RuleSource> default_destination;
  run::PermissionMode mode = run::PermissionMode::Default;

  bool operator==(const PendingPermissionRequest&) const = default;
};

namespace resolution {
struct Approve {
  std::optional<std::string> message;
  std::optional<std::string> path_auth_scope;  // replaces the request's
  std::optional<nlohmann::json> updated_input;
  bool remember = false;
  std::optional<RuleSource> destination;
  bool operator==(const Approve&) const = default;
};
struct Deny {
  std::string message;
  std::optional<std::string> deny_scope;
  bool remember = false;
  std::optional<RuleSource> destination;
  bool operator==(const Deny&) const = default;
};
struct Cancel {
  std::string message;
  bool operator==(const Cancel&) const = default;
};
}  // namespace resolution

using PermissionResolution = std::variant<resolution::Approve, resolution::Deny, resolution::Cancel>;
using PermissionResolutionReceiver = async::OneshotReceiver<PermissionResolution>;

class PendingPermissionRequestStore {
 public:
  // Fails with "pending permission request already exists for tool_call_id: " + id, changing nothing.
  Result<PermissionResolutionReceiver> insert_pending_permission_request(PendingPermissionRequest request);
  std::optional<PendingPermissionRequest> get_pending_permission_request(
      const std::string& tool_call_id) const;
  // The conversation's requests (exact comparison), in no particular order.
  std::vector<PendingPermissionRequest> list_pending_permission_request_records(
      const std::string& conversation_id) const;
  // Removes the entry, then sends outside the lock. "pending permission request not found: " + id;
  // "failed to deliver permission resolution" when the waiter is gone (the entry stays removed).
  Status resolve_pending_permission_record(const std::string& tool_call_id, PermissionResolution resolution);
  // Cancels every request of the conversation with `message`; answers how many were delivered.
  std::size_t remove_pending_permission_requests(const std::string& conversation_id,
                                                 const std::string& message);
  std::size_t count_pending_permission_requests(const std::string& conversation_id) const;
  bool has_pending_permission_request(const std::string& tool_call_id) const;

 private:
  struct Entry {
    PendingPermissionRequest request;
    std::optional<async::OneshotSender<PermissionResolution>> sender;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarvo::runtime::permissions
