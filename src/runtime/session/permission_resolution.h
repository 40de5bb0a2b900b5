#pragma once
// Applying the user's answer to a pending permission question: the answer goes to the waiting tool call
// first, then a remembered approve or deny is written into the permission store, then PermissionResolved is
// announced on a task of its own (only recorded in the replay ring when no asynchronous runtime runs the
// caller). Persisting never fails the call: the answer is already delivered.
#include <string>

#include "common/result.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/session/session_runtime.h"

namespace tarvo::runtime::session {

// Errors only from the delivery: "pending permission request not found: {}" and "failed to deliver
// permission resolution"; nothing is persisted or announced then.
Status resolve_permission_request(SessionRuntime& runtime, const std::string& tool_call_id,
                                  permissions::PermissionResolution decision);

// Awaits the announcement; a failure is logged ("[session-runtime] failed to emit permission resolved
// event: ...").
async::Task<void> emit_permission_resolved(events::EventBus bus, events::RuntimeEventEnvelope envelope);

}  // namespace tarvo::runtime::session
