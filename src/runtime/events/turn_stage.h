#pragma once
// The stage a running turn is in, as every watcher of the turn sees it: the turn-stage file, the
// "turn:stage" UI event and the turn-stage route. One tagged union of eight kinds; in JSON an object whose
// "kind" names the stage, written first and followed by the stage's fields in declaration order. Readers
// find "kind" anywhere in the object, need every field of the stage and refuse an unknown kind.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::events {

// One tool call of the batch being executed.
struct RunningTool {
  std::string tool_name;
  std::string tool_call_id;
  std::uint64_t started_at_ms = 0;  // wall-clock milliseconds since the Unix epoch

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("RunningTool", field("toolName", &RunningTool::tool_name),
                         field("toolCallId", &RunningTool::tool_call_id),
                         field("startedAtMs", &RunningTool::started_at_ms));
  }
  bool operator==(const RunningTool&) const = default;
};

namespace turn_stage {

struct Submitted {
  static auto json_record() { return tarvo::record("Submitted"); }
  bool operator==(const Submitted&) const = default;
};
struct WaitingLlm {
  std::uint32_t iteration = 0;
  static auto json_record() {
    return tarvo::record("WaitingLlm", tarvo::field("iteration", &WaitingLlm::iteration));
  }
  bool operator==(const WaitingLlm&) const = default;
};
struct Streaming {
  std::uint32_t iteration = 0;
  static auto json_record() {
    return tarvo::record("Streaming", tarvo::field("iteration", &Streaming::iteration));
  }
  bool operator==(const Streaming&) const = default;
};
struct Tools {
  std::uint32_t iteration = 0;
  std::vector<RunningTool> running;
  std::uint32_t completed_in_batch = 0;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Tools", field("iteration", &Tools::iteration), field("running", &Tools::running),
                         field("completedInBatch", &Tools::completed_in_batch));
  }
  bool operator==(const Tools&) const = default;
};
struct WaitingPermission {
  std::string tool_name;
  std::string tool_call_id;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WaitingPermission", field("toolName", &WaitingPermission::tool_name),
                         field("toolCallId", &WaitingPermission::tool_call_id));
  }
  bool operator==(const WaitingPermission&) const = default;
};
struct WaitingInteraction {
  std::string interaction_kind;
  std::string interaction_id;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WaitingInteraction",
                         field("interactionKind", &WaitingInteraction::interaction_kind),
                         field("interactionId", &WaitingInteraction::interaction_id));
  }
  bool operator==(const WaitingInteraction&) const = default;
};
struct Compacting {
  static auto json_record() { return tarvo::record("Compacting"); }
  bool operator==(const Compacting&) const = default;
};
struct Completing {
  static auto json_record() { return tarvo::record("Completing"); }
  bool operator==(const Completing&) const = default;
};

}  // namespace turn_stage

using TurnStage =
    std::variant<turn_stage::Submitted, turn_stage::WaitingLlm, turn_stage::Streaming, turn_stage::Tools,
                 turn_stage::WaitingPermission, turn_stage::WaitingInteraction, turn_stage::Compacting,
                 turn_stage::Completing>;

namespace turn_stage {
inline auto json_union(TurnStage*) {
  return tarvo::internally_tagged<TurnStage>(
      "TurnStage", "kind",
      {"submitted", "waitingLlm", "streaming", "tools", "waitingPermission", "waitingInteraction",
       "compacting", "completing"});
}
}  // namespace turn_stage

// The stage's name as its "kind" carries it ("waitingLlm").
std::string_view turn_stage_kind(const TurnStage& stage);

// The stage as a JSON value with sorted keys, the form of UI payloads and route answers.
nlohmann::json serialize_TurnStage(const TurnStage& stage);

// The stage read from a JSON value (the file reader and the tests); errors as the record reader gives them.
Result<TurnStage> parse_turn_stage(const nlohmann::json& value);

}  // namespace tarvo::runtime::events
