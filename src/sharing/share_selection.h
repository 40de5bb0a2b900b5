#pragma once
// The user's selection checked again against the stored conversation, the order selected files are
// packed in, and the share title's trimmed form.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sharing/share_turns.h"

namespace tarvo::sharing {

inline constexpr std::size_t kShareTurnLimit = 100000;

// The selected turns in conversation order; an empty, repeated or stale selection fails with its text.
Result<std::vector<ShareTurn>> validate_message_selection(
    const std::vector<storage::file_store::StoredMessage>& messages,
    const std::vector<std::string>& selected_ids);
// 1 to 100000 selected turns.
Status check_share_turn_count(std::size_t count);
// Stable, ascending by the bytes of `candidateId`.
void order_selected_candidates(std::vector<ShareFileCandidate>& candidates);
std::string trim_share_title(std::string_view title);

}  // namespace tarvo::sharing
