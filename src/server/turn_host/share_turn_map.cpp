/*
 * Writes an entry for each turn member into the caller's map, keyed by message id, so repeated
 * calls can gather several turns.
 */
#include "server/turn_host/share_turn_map.h"

#include "storage/file_store/stored_message.h"

namespace tarvo::server::turn_host {

void map_turn_messages_to_anchor(const std::vector<const storage::file_store::StoredMessage*>& members,
                                 const storage::file_store::StoredMessage& anchor, TurnAnchorMap& map) {
  for (const auto* member : members) map.insert_or_assign(member->id, anchor.id);
}

}  // namespace tarvo::server::turn_host
