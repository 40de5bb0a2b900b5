/*
 * Converts a turn stage to and from JSON; the kind name is the codec's tag at the variant's index,
 * so both lists must share one order.
 */
#include "runtime/events/turn_stage.h"

#include "common/json_record.h"

namespace tarvo::runtime::events {

std::string_view turn_stage_kind(const TurnStage& stage) {
  return JsonCodec<TurnStage>::spec().tags[stage.index()];
}

nlohmann::json serialize_TurnStage(const TurnStage& stage) { return nlohmann::json(tarvo::encode(stage)); }

Result<TurnStage> parse_turn_stage(const nlohmann::json& value) { return tarvo::decode<TurnStage>(value); }

}  // namespace tarvo::runtime::events
