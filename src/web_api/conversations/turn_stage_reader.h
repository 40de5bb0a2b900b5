#pragma once
// Reading a persisted turn stage back, by the stage rules: "kind" once and one of the eight kinds (any other
// is refused with the list of the eight), every member a kind (or a running tool) reads required with an
// error naming it, a repeated member refused with an error naming it, members a kind does not read ignored.
#include <string_view>

#include "common/result.h"
#include "runtime/events/turn_stage.h"
#include "runtime/chat/turn_stage_tracker.h"

namespace tarvo::web_api {

// One stage object's text.
Result<runtime::events::TurnStage> read_turn_stage(std::string_view text);
// A whole stage file's text (the record around the stage).
Result<runtime::chat::PersistedTurnStage> read_persisted_turn_stage_text(std::string_view text);

}  // namespace tarvo::web_api
