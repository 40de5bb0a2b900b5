#include "connector/im/telegram/drafts.h"

#include "common/unicode.h"

namespace tarvo::connector::im::telegram {

DraftAction plan_draft_action(TelegramDraftState& state, const std::string& chunk, bool final_chunk,
                              async::Clock::MonoTime now) {
  if (!chunk.empty()) state.text += chunk;
  std::string t(unicode::trim_end(state.text));
  const bool blank = unicode::trim(t).empty();
  if (final_chunk) {
    if (blank) return draft_action::None{};
    if (state.preview_message_id) return draft_action::FinalEdit{*state.preview_message_id, std::move(t)};
    return draft_action::FinalSend{std::move(t)};
  }
  if (state.preview_disabled || blank) return draft_action::None{};
  if (!state.preview_message_id) return draft_action::SendPreview{std::move(t)};
  if (!state.last_edit_at || now - *state.last_edit_at >= kDraftEditInterval)
    return draft_action::EditPreview{*state.preview_message_id, std::move(t)};
  return draft_action::None{};
}

}  // namespace tarvo::connector::im::telegram
