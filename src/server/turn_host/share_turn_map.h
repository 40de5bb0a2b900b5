#pragma once
// Which message entry of a share listing each stored message belongs to: every member of a turn maps to
// the turn's anchor message.
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::storage::file_store {
struct StoredMessage;
}

namespace tarvo::server::turn_host {

using TurnAnchorMap = std::unordered_map<std::string, std::string>;

// Ids are copied byte for byte; a member met again takes the later anchor.
void map_turn_messages_to_anchor(const std::vector<const storage::file_store::StoredMessage*>& members,
                                 const storage::file_store::StoredMessage& anchor, TurnAnchorMap& map);

}  // namespace tarvo::server::turn_host
