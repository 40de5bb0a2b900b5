/*
 * Gives runtime event enums their text and byte forms and wraps an event in its envelope. The text
 * functions are plain lookups, and the two byte functions are inverses that carry an optional
 * destination in one byte. The envelope builder copies an agent or tool-call id out of the event,
 * so callers pass only the conversation and run.
 */
#include "runtime/events/runtime_event.h"

#include <type_traits>
#include <utility>

namespace tarvo::runtime::events {

std::string_view stream_reset_reason_text(StreamResetReason reason) {
  switch (reason) {
    case StreamResetReason::UpstreamBusy:
      return "upstream_busy";
    case StreamResetReason::RateLimited:
      return "rate_limited";
    case StreamResetReason::NetworkFlap:
      return "network_flap";
    case StreamResetReason::FallbackToNonStream:
      return "fallback_to_non_stream";
    case StreamResetReason::InvalidToolCall:
      return "invalid_tool_call";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "upstream_busy";
}

std::string_view permission_destination_text(PermissionDestination destination) {
  switch (destination) {
    case PermissionDestination::Session:
      return "session";
    case PermissionDestination::Workspace:
      return "workspace";
    case PermissionDestination::User:
      return "user";
  }
  return "session";
}

// Workspace gives 1, an absent destination gives 3.
std::uint8_t permission_destination_byte(std::optional<PermissionDestination> destination) {
  return destination ? static_cast<std::uint8_t>(*destination) : kPermissionDestinationAbsent;
}

std::optional<PermissionDestination> permission_destination_from_byte(std::uint8_t byte) {
  // Relies on User being the highest enumerator, with values running from 0 without gaps. A fourth
  // destination numbered 3 would collide with kPermissionDestinationAbsent.
  if (byte <= static_cast<std::uint8_t>(PermissionDestination::User))
    return static_cast<PermissionDestination>(byte);
  return std::nullopt;
}

std::string_view permission_mode_text(run::PermissionMode mode) { return tarvo::enum_name(mode); }

RuntimeEventEnvelope build_runtime_event_envelope(std::string conversation_id, std::string run_id,
                                                  RuntimeEvent event) {
  RuntimeEventEnvelope envelope{std::move(conversation_id), std::move(run_id), std::nullopt, std::nullopt,
                                std::move(event)};
  // Visits the event where it now lives, since the parameter has been moved from.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The branches must be constexpr because the other event types lack these members. A new
        // event with a tool_call_id has to be listed here, or its envelope carries none.
        if constexpr (std::is_same_v<E, event::ToolExecuting> || std::is_same_v<E, event::ToolCompleted> ||
                      std::is_same_v<E, event::ToolProgress> || std::is_same_v<E, event::PermissionAsk> ||
                      std::is_same_v<E, event::PermissionResolved> ||
                      std::is_same_v<E, event::InteractionRequired>) {
          envelope.tool_call_id = e.tool_call_id;
        } else if constexpr (std::is_same_v<E, event::AgentIdle> ||
                             std::is_same_v<E, event::LeadHasPendingMessages>) {
          envelope.agent_id = e.agent_id;
        }
      },
      envelope.event);
  return envelope;
}

}  // namespace tarvo::runtime::events
