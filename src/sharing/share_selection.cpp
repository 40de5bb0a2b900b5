/*
 * Validates what the user picked against turns freshly grouped from the stored messages, and
 * offers the count, order and title helpers. A selection is a list of anchor message ids, one per
 * turn.
 */
#include "sharing/share_selection.h"

#include <algorithm>
#include <set>

#include "common/unicode.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

Result<std::vector<ShareTurn>> validate_message_selection(
    const std::vector<storage::file_store::StoredMessage>& messages,
    const std::vector<std::string>& selected_ids) {
  if (selected_ids.empty()) return fail("请选择至少一条对话消息");
  const std::set<std::string> selected(selected_ids.begin(), selected_ids.end());
  // The set drops repeats: "a", "b", "a" leaves 2 of 3 ids and fails.
  if (selected.size() < selected_ids.size()) return fail("选择的对话消息包含重复项");
  auto turns = group_share_turns(messages);
  std::set<std::string> anchors;
  for (const auto& t : turns) anchors.insert(t.anchor->id);
  for (const auto& id : selected_ids)
    if (!anchors.contains(id)) return fail("选择的对话消息已失效：" + id);
  std::vector<ShareTurn> out;
  // Walking the turns rather than the ids gives conversation order. The results still point into
  // `messages`, which must outlive them.
  for (auto& t : turns)
    if (selected.contains(t.anchor->id)) out.push_back(std::move(t));
  return out;
}

Status check_share_turn_count(std::size_t count) {
  if (count == 0) return fail("当前对话没有可分享的可见消息");
  if (count > kShareTurnLimit) return fail("可分享消息数量超过上限 " + std::to_string(kShareTurnLimit));
  return {};
}

void order_selected_candidates(std::vector<ShareFileCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ShareFileCandidate& a, const ShareFileCandidate& b) {
                     // Byte order is not numeric: "f10" sorts before "f2".
                     return a.candidate_id < b.candidate_id;
                   });
}

std::string trim_share_title(std::string_view title) { return std::string(unicode::trim(title)); }

}  // namespace tarvo::sharing
