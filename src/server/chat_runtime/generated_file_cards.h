#pragma once
// Pieces of the cards that show a turn's generated files under the final assistant message.
#include <nlohmann/json_fwd.hpp>

namespace tarvo::server {

// Adds "isDegraded", "requestedFormat" and "degradationNotice" to `card` when the delivered file with the
// card's id was produced in another format than requested. `delivered` is the turn's list of delivered
// files (camelCase keys win over snake_case ones); anything else adds nothing.
void apply_delivery_degradation(nlohmann::json& card, const nlohmann::json& delivered);

}  // namespace tarvo::server
