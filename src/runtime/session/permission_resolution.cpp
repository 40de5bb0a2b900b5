/*
 * Applies a user's answer to a pending permission question. resolve_permission_request copies the
 * question, delivers the answer, and only then writes a remembered decision to the store and
 * announces the result. The helpers choose between two forms of persistence: a path scope becomes
 * a working directory or a path allow rule, and otherwise each captured capability scope becomes a
 * tool rule. Store failures are logged and do not change the returned status.
 */
#include "runtime/session/permission_resolution.h"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"

namespace tarvo::runtime::session {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::session::permission_resolution";

using permissions::PendingPermissionRequest;
using permissions::PermissionResolution;
using permissions::RuleSource;
namespace resolution = permissions::resolution;

// The decision's destination, else the question's default, else the session.
RuleSource effective_destination(std::optional<RuleSource> chosen,
                                 std::optional<RuleSource> pending_default) {
  if (chosen) return *chosen;
  if (pending_default) return *pending_default;
  return RuleSource::Session;
}

void persist_path_auth_grant(permissions::PermissionStore& store, const std::string& scope,
                             RuleSource destination) {
  const std::string_view where = permissions::rule_source_log_name(destination);
  TLOG_INFO(kLogTarget, "[persist_path_auth_grant] scope='{}' destination={}", scope, where);
  const auto colon = scope.find(':');
  if (colon == std::string::npos) {
    TLOG_WARN(kLogTarget, "[SessionRuntime] malformed path_auth_scope: {}", scope);
    return;
  }
  const std::string kind = scope.substr(0, colon);
  const std::string value = scope.substr(colon + 1);  // a drive letter's ":" stays in the value
  if (kind == "path") {
    TLOG_INFO(kLogTarget, "[persist_path_auth_grant] -> append_working_dir({}, {})", where, value);
    if (Status added = store.append_working_dir(destination, value); !added)
      TLOG_WARN(kLogTarget, "[SessionRuntime] append_working_dir failed: {} (in-memory grant retained)",
                added.error().full_text());
    return;
  }
  // Stays empty for an unknown kind, so that a scope this code does not recognize grants nothing
  // lasting.
  std::optional<permissions::PathAccessOp> op;
  if (kind == "pathwrite") op = permissions::PathAccessOp::Write;
  if (kind == "pathdelete") op = permissions::PathAccessOp::Delete;
  if (!op) {
    TLOG_WARN(kLogTarget, "[SessionRuntime] unknown path_auth_scope kind: {}", kind);
    return;
  }
  const std::string glob = value + "/**";
  if (*op == permissions::PathAccessOp::Write)
    TLOG_INFO(kLogTarget, "[persist_path_auth_grant] -> append_path_allow_rule({}, {}, op=Write)", where,
              glob);
  else
    TLOG_INFO(kLogTarget, "[persist_path_auth_grant] -> append_path_allow_rule({}, {}, op=Delete)", where,
              glob);
  if (Status added = store.append_path_allow_rule(destination, glob, *op); !added)
    TLOG_WARN(kLogTarget, "[SessionRuntime] append_path_allow_rule failed: {} (in-memory grant retained)",
              added.error().full_text());
}

// A path scope takes precedence over capability scopes: when one is present, no tool rule is
// written, even if capability scopes were captured too.
void persist_remembered(permissions::PermissionStore& store, const PendingPermissionRequest& pending,
                        const PermissionResolution& decision) {
  const auto* approve = std::get_if<resolution::Approve>(&decision);
  const auto* deny = std::get_if<resolution::Deny>(&decision);
  // Must precede the next test, which dereferences deny whenever approve is null. Other kinds of
  // resolution end here with nothing stored.
  if (!approve && !deny) return;
  if (!(approve ? approve->remember : deny->remember)) return;
  // A destination in the answer wins over the question's default. With neither set, the rule goes
  // to RuleSource::Session.
  const RuleSource destination =
      effective_destination(approve ? approve->destination : deny->destination, pending.default_destination);

  // The approval may carry its own scope, which replaces the one recorded with the question; a
  // denial uses the recorded one.
  std::optional<std::string> path_scope = pending.path_auth_scope;
  if (approve && approve->path_auth_scope) path_scope = approve->path_auth_scope;
  if (path_scope) {
    if (deny) {
      TLOG_INFO(kLogTarget,
                "[SessionRuntime] path_auth deny-remember for scope '{}' not persisted: deny path not yet "
                "implemented (§7.8)",
                *path_scope);
      return;
    }
    persist_path_auth_grant(store, *path_scope, destination);
    return;
  }

  if (pending.capability_scopes.empty()) {
    TLOG_WARN(
        kLogTarget,
        "[SessionRuntime] Skip persisting permission for '{}' because no capability scopes were captured",
        pending.tool_name);
    return;
  }
  // add_rule flushes the file-backed scope after each rule and logs a failed flush; the rule stays.
  for (const auto& scope : pending.capability_scopes) {
    // One rule per scope, so a tool with two captured scopes gets two rules that share its name
    // and decision. The destination is both the argument and a field of the rule, and the two must
    // agree.
    store.add_rule(destination, permissions::PermissionRule{pending.tool_name,
                                                            {permissions::PermissionScopeKind::Scope, scope},
                                                            approve ? permissions::PermissionDecision::Allow
                                                                    : permissions::PermissionDecision::Deny,
                                                            destination});
  }
}

}  // namespace

// Takes both arguments by value, so the coroutine owns them while it is suspended and the caller's
// objects may be gone by then.
async::Task<void> emit_permission_resolved(events::EventBus bus, events::RuntimeEventEnvelope envelope) {
  Status emitted = co_await events::emit_runtime_event(std::move(bus), std::move(envelope));
  if (!emitted)
    TLOG_WARN(kLogTarget, "[session-runtime] failed to emit permission resolved event: {}",
              emitted.error().full_text());
}

Status resolve_permission_request(SessionRuntime& runtime, const std::string& tool_call_id,
                                  PermissionResolution decision) {
  // Copied before the delivery, because the steps after it still need the question's scopes,
  // conversation and run.
  std::optional<PendingPermissionRequest> pending =
      runtime.pending_permissions->get_pending_permission_request(tool_call_id);
  if (Status delivered =
          runtime.pending_permissions->resolve_pending_permission_record(tool_call_id, decision);
      !delivered)
    return delivered;
  // The answer was delivered but no question was found beforehand, so there are no scopes to
  // persist and no conversation or run to address an event to.
  if (!pending) return {};

  // The store is optional; without one, a remembered answer still reaches the tool call and is
  // announced, but is not written.
  if (runtime.permission_store) persist_remembered(*runtime.permission_store, *pending, decision);

  // Uses the conversation and run of the question, so the event belongs to the run that asked.
  events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(pending->conversation_id, pending->run_id,
                                                               events::event::PermissionResolved{tool_call_id});
  // Not awaited, but in the run's order: the answer's event cannot overtake the question's.
  if (async::Runtime::on_io_thread())
    events::post_runtime_event(runtime.bus, std::move(envelope), async::Runtime::current().executor(),
                       [](const Error& error) {
                         TLOG_WARN(kLogTarget, "[session-runtime] failed to emit permission resolved event: {}",
                                   error.full_text());
                       });
  else
    events::push_replay_ring(runtime.bus, envelope);
  return {};
}

}  // namespace tarvo::runtime::session
