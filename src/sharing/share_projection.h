#pragma once
// The public form of the selected turns: an allowlist of content members, tables checked cell by cell,
// artifact images cut out of texts, errors reduced to a kind and a message. Nothing else of a stored
// message (tool calls, metadata, compaction data, run ids) reaches a share.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cancel_token.h"
#include "common/result.h"
#include "sharing/share_turns.h"

namespace tarvo::sharing {

struct PublicShareError {
  std::string kind;     // at most 64 bytes
  std::string message;  // at most 4000 bytes
};

struct PublicShareMessage {
  std::string id;
  std::string role;
  std::string created_at;
  nlohmann::json content;  // an object; members in ascending key order
  std::optional<PublicShareError> error;
};

Result<nlohmann::json> project_public_content(const storage::file_store::StoredMessage& message,
                                              const CancelToken& cancel);
Result<PublicShareMessage> project_public_turn(const ShareTurn& turn, std::set<std::string>& used_ids,
                                               const CancelToken& cancel);
Result<std::vector<PublicShareMessage>> project_public_turns(const std::vector<ShareTurn>& turns,
                                                             const CancelToken& cancel);

}  // namespace tarvo::sharing
