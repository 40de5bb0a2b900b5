#include "web_api/conversations/turn_stage_reader.h"

#include "common/json.h"

namespace tarvo::web_api {

Result<runtime::events::TurnStage> read_turn_stage(std::string_view text) {
  // The strict reader refuses a repeated member by name before the record reader sees the value.
  auto value = parse_json(text);
  if (!value) return tl::unexpected(value.error());
  return runtime::events::parse_turn_stage(*value);
}

Result<runtime::chat::PersistedTurnStage> read_persisted_turn_stage_text(std::string_view text) {
  return runtime::chat::parse_persisted_turn_stage(text);
}

}  // namespace tarvo::web_api
