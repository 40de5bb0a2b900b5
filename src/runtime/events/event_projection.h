#pragma once
// The one function that turns a runtime event envelope into the named UI event the front end sees: a name
// such as "streaming:delta" and a fresh payload object with camelCase keys (written in ascending byte
// order, since plain nlohmann::json keeps them sorted). Four events have no UI form: RunStarted,
// TurnStarted, PermissionRequestsOrphaned and RunCancelled.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "runtime/events/runtime_event.h"

namespace tarvo::runtime::events {

struct ProjectedUiEvent {
  std::string name;
  nlohmann::json payload;
};

// "createdAt" values that do not come from the event are the current UTC time of the projection.
std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope);
// The same with the projection's time given.
std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope, UtcTime now);

// The interaction kind of "interaction:required": always "askUserQuestion".
nlohmann::json interaction_kind_ask_user_question();
// The same under the name the payload writers use; there is only the one kind.
inline nlohmann::json serialize_interaction_kind() { return interaction_kind_ask_user_question(); }

}  // namespace tarvo::runtime::events
