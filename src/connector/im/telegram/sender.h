#pragma once
// Delivery of a rendered agent reply into a Telegram chat: HTML chunks as messages (one repeat after a rate
// limit, a failed connection or a vanished reply target; the whole reply once as plain text when Telegram
// refuses the HTML), the files it names as documents (with a notice in the chat for each one that cannot
// go), and the final edit of a streamed preview message. Each step writes a "[telegram-sender]" or
// "[telegram-draft]" line with a fixed event name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/render.h"

namespace tarvo::connector::im::telegram {

inline constexpr std::uint64_t kTelegramDocumentLimit = 52428800;
inline constexpr std::chrono::milliseconds kTelegramConnectRetryPause{500};

template <class T>
using SendResult = tl::expected<T, TelegramSendError>;

// The rendering on the blocking pool: its file look-ups and the attachment check read the disk.
async::Task<TelegramRenderedReply> render_telegram_html_off_thread(std::string markdown,
                                                                   TelegramAttachmentCheck allowed);

// "Some(<id>)" or "None", as the delivery lines write an optional id.
std::string optional_id_text(std::optional<std::int64_t> id);
// "📎 <name> 太大未上传（60.0MB > 50.0MB 上限）" and "📎 <name> 发送失败".
std::string attachment_too_big_notice(const std::string& name, std::uint64_t size);
std::string attachment_failed_notice(const std::string& name);

async::Task<SendResult<std::int64_t>> telegram_send_html(std::optional<std::int64_t> reply_to,
                                                         std::shared_ptr<TelegramApi> api, std::string html,
                                                         std::int64_t chat_id);
async::Task<SendResult<void>> telegram_edit_message(std::shared_ptr<TelegramApi> api, std::int64_t chat_id,
                                                    std::int64_t message_id, std::string html,
                                                    std::string plain);
// The id of the first message sent; none when the reply had no chunk.
async::Task<SendResult<std::optional<std::int64_t>>> telegram_send_chunks(
    std::optional<std::int64_t> reply_to, std::shared_ptr<TelegramApi> api, TelegramRenderedReply reply,
    std::int64_t chat_id);
// Never fails: a file that cannot go becomes a log line and a notice in the chat.
async::Task<void> telegram_send_attachments(std::optional<std::int64_t> reply_to,
                                            std::shared_ptr<TelegramApi> api,
                                            std::vector<TelegramReplyAttachment> attachments,
                                            std::int64_t chat_id);
async::Task<SendResult<std::optional<std::int64_t>>> telegram_send_rendered_chunks(
    std::optional<std::int64_t> reply_to, std::shared_ptr<TelegramApi> api, std::string markdown,
    std::int64_t chat_id, TelegramAttachmentCheck allowed = {});
async::Task<SendResult<void>> telegram_finalize_draft(std::optional<std::int64_t> preview_message_id,
                                                      std::optional<std::int64_t> reply_to,
                                                      std::shared_ptr<TelegramApi> api, std::string markdown,
                                                      std::int64_t chat_id,
                                                      TelegramAttachmentCheck allowed = {});

}  // namespace tarvo::connector::im::telegram
