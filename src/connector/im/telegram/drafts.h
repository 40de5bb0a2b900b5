#pragma once
// The streamed reply of one session: a preview message sent with the first visible text and edited at most
// once a second as the text grows, then the final delivery (the preview edited into the reply's first
// chunk, the rest sent after it). Planning is pure; the connector carries the action out.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/async/clock.h"

namespace tarvo::connector::im::telegram {

inline constexpr std::chrono::seconds kDraftEditInterval{1};
inline constexpr const char* kTelegramFailureNotice = "❌ 处理失败，请重试";
// The card's last error after an answer that could not be delivered; the platform's reason follows.
inline constexpr const char* kTelegramDeliveryFailedPrefix = "消息发送失败：";

struct TelegramDraftState {
  std::optional<std::int64_t> preview_message_id;
  std::string text;
  std::optional<async::Clock::MonoTime> last_edit_at;
  bool preview_disabled = false;
};

namespace draft_action {
struct None {
  bool operator==(const None&) const = default;
};
struct SendPreview {
  std::string text;
  bool operator==(const SendPreview&) const = default;
};
struct EditPreview {
  std::int64_t message_id = 0;
  std::string text;
  bool operator==(const EditPreview&) const = default;
};
struct FinalSend {
  std::string text;
  bool operator==(const FinalSend&) const = default;
};
struct FinalEdit {
  std::int64_t message_id = 0;
  std::string text;
  bool operator==(const FinalEdit&) const = default;
};
}  // namespace draft_action
using DraftAction = std::variant<draft_action::None, draft_action::SendPreview, draft_action::EditPreview,
                                 draft_action::FinalSend, draft_action::FinalEdit>;

// Appends the chunk's text and decides what to do; trailing white space is never sent.
DraftAction plan_draft_action(TelegramDraftState& state, const std::string& chunk, bool final_chunk,
                              async::Clock::MonoTime now);

}  // namespace tarvo::connector::im::telegram
