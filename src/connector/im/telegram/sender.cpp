#include "connector/im/telegram/sender.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::telegram {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram::sender";

// The file name a document and its notices carry: the path's last component when it is UTF-8.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return std::nullopt;
  return name;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

async::Task<TelegramResult<TgMessage>> upload_document(std::shared_ptr<TelegramApi> api, std::int64_t chat_id,
                                                       fs::path path, std::optional<std::int64_t> reply_to) {
  auto stat = [path]() -> Result<std::uint64_t> {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(Error(ec.message()));
    return static_cast<std::uint64_t>(size);
  };
  auto size = co_await async::run_blocking(std::move(stat));
  if (!size)
    co_return tl::unexpected(TelegramApiError{TelegramApiErrorKind::IoError,
                                              "stat " + path.string() + ": " + size.error().full_text()});
  if (*size > kTelegramDocumentLimit) {
    TelegramApiError too_big{TelegramApiErrorKind::FileTooBig, {}};
    too_big.size = *size;
    too_big.limit = kTelegramDocumentLimit;
    co_return tl::unexpected(std::move(too_big));
  }
  auto read = [path]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(Error("cannot open file"));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(Error("read failed"));
    return bytes;
  };
  auto bytes = co_await async::run_blocking(std::move(read));
  if (!bytes)
    co_return tl::unexpected(TelegramApiError{TelegramApiErrorKind::IoError,
                                              "read " + path.string() + ": " + bytes.error().full_text()});

  net::MultipartBody form;
  form.text("chat_id", std::to_string(chat_id));
  form.file("document", utf8_file_name(path).value_or("file.bin"), "application/octet-stream",
            std::move(*bytes));
  if (reply_to) form.text("reply_to_message_id", std::to_string(*reply_to));
  auto client = co_await api->client();
  auto request = net::HttpRequest::post(api->method_url("sendDocument"));
  request.multipart(std::move(form));
  auto response = co_await net::async_send(std::move(client), std::move(request));
  if (!response) co_return tl::unexpected(classify_transport_error(response.error()));
  co_return read_sent_message(*response);
}

}  // namespace

async::Task<TelegramRenderedReply> render_telegram_html_off_thread(std::string markdown,
                                                                   TelegramAttachmentCheck allowed) {
  auto render = [markdown = std::move(markdown), allowed = std::move(allowed)] {
    return render_telegram_html(markdown, allowed);
  };
  auto rendered = co_await async::run_blocking(std::move(render));
  if (!rendered) {
    // The worker itself failed: nothing is sent rather than a half-checked reply.
    TLOG_WARN(kTarget, "[telegram-sender] render failed: {}", rendered.error().full_text());
    co_return TelegramRenderedReply{};
  }
  co_return std::move(*rendered);
}

std::string optional_id_text(std::optional<std::int64_t> id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

std::string attachment_too_big_notice(const std::string& name, std::uint64_t size) {
  return fmt::format("{}{} 太大未上传（{:.1f}MB > {:.1f}MB 上限）", kAttachmentMarker, name, mib(size),
                     mib(kTelegramDocumentLimit));
}

std::string attachment_failed_notice(const std::string& name) {
  return fmt::format("{}{} 发送失败", kAttachmentMarker, name);
}

async::Task<SendResult<std::int64_t>> telegram_send_html(std::optional<std::int64_t> reply_to,
                                                         std::shared_ptr<TelegramApi> api, std::string html,
                                                         std::int64_t chat_id) {
  std::optional<std::int64_t> target = reply_to;
  bool reply_dropped = false;
  for (std::size_t attempt = 1;; ++attempt) {
    auto sent = co_await telegram_send_message(api, chat_id, html, std::string("HTML"), target);
    if (sent) co_return sent->message_id;
    const TelegramApiError& e = sent.error();
    if (e.kind == TelegramApiErrorKind::BadRequest) {
      if (is_telegram_parse_error(e.text)) {
        TLOG_WARN(kTarget, "[telegram-sender] event=send_parse_error reason={}", e.text);
        co_return tl::unexpected(
            TelegramSendError{TelegramSendErrorKind::Transport, "parse error: " + e.text, true});
      }
      if (reply_dropped || !target || !is_telegram_reply_missing(e.text))
        co_return tl::unexpected(
            TelegramSendError{TelegramSendErrorKind::Transport, "bad request: " + e.text, true});
      TLOG_WARN(kTarget, "[telegram-sender] event=send_reply_missing_retry");
      target.reset();
      reply_dropped = true;
      continue;
    }
    auto pause = telegram_retry_pause(e, attempt);
    if (!pause) co_return tl::unexpected(to_send_error(e));
    if (e.kind == TelegramApiErrorKind::TooManyRequests)
      TLOG_WARN(kTarget, "[telegram-sender] event=send_retry_after retry_after_ms={}", pause->count());
    else
      TLOG_WARN(kTarget, "[telegram-sender] event=send_retry attempt={} pause_ms={} reason={}", attempt,
                pause->count(), telegram_api_error_text(e));
    co_await async::sleep_for(*pause, *api->clock);
  }
}

async::Task<SendResult<void>> telegram_edit_message(std::shared_ptr<TelegramApi> api, std::int64_t chat_id,
                                                    std::int64_t message_id, std::string html,
                                                    std::string plain) {
  std::string text = std::move(html);
  std::optional<std::string> mode = std::string("HTML");
  for (std::size_t attempt = 1;; ++attempt) {
    auto edited = co_await telegram_edit_message_text(api, chat_id, message_id, text, mode);
    if (edited) co_return SendResult<void>{};
    const TelegramApiError& e = edited.error();
    if (e.kind == TelegramApiErrorKind::BadRequest) {
      const std::string lower = unicode::ascii_lower(e.text);
      if (lower.find("message is not modified") != std::string::npos ||
          lower.find("message_not_modified") != std::string::npos) {
        TLOG_INFO(kTarget, "[telegram-draft] event=edit_not_modified message_id={}", message_id);
        co_return SendResult<void>{};
      }
      if (!mode || !is_telegram_parse_error(e.text))
        co_return tl::unexpected(
            TelegramSendError{TelegramSendErrorKind::Transport, "bad request: " + e.text, true});
      TLOG_WARN(kTarget, "[telegram-draft] event=edit_parse_fallback message_id={} reason={}", message_id,
                e.text);
      text = plain;
      mode.reset();
      continue;
    }
    auto pause = telegram_retry_pause(e, attempt);
    if (!pause) co_return tl::unexpected(to_send_error(e));
    TLOG_WARN(kTarget, "[telegram-draft] event=edit_retry message_id={} attempt={} pause_ms={} reason={}",
              message_id, attempt, pause->count(), telegram_api_error_text(e));
    co_await async::sleep_for(*pause, *api->clock);
  }
}

async::Task<SendResult<std::optional<std::int64_t>>> telegram_send_chunks(
    std::optional<std::int64_t> reply_to, std::shared_ptr<TelegramApi> api, TelegramRenderedReply reply,
    std::int64_t chat_id) {
  const std::size_t total = reply.chunks.size();
  std::optional<std::int64_t> first_id;
  for (std::size_t i = 0; i < total; ++i) {
    const std::optional<std::int64_t> target = i == 0 ? reply_to : std::nullopt;
    auto sent = co_await telegram_send_html(target, api, reply.chunks[i], chat_id);
    if (sent) {
      TLOG_INFO(kTarget, "[telegram-sender] event=chunk_sent chunk_index={} total_chunks={} message_id={}", i,
                total, *sent);
      if (i == 0) first_id = *sent;
      continue;
    }
    const TelegramSendError& e = sent.error();
    if (e.kind != TelegramSendErrorKind::Transport || e.text.rfind("parse error:", 0) != 0)
      co_return tl::unexpected(e);
    // Telegram refused the HTML: the whole reply once as plain text, and nothing after it.
    TLOG_WARN(kTarget, "[telegram-sender] event=send_parse_fallback chunk_index={} total_chunks={} reason={}",
              i, total, e.text);
    auto plain = co_await telegram_send_message_or_unquoted(api, chat_id, strip_emphasis_markers(reply.source_text),
                                                            std::nullopt, target);
    if (!plain) co_return tl::unexpected(to_send_error(plain.error()));
    TLOG_INFO(kTarget, "[telegram-sender] event=plain_fallback_sent message_id={} total_chunks={}",
              plain->message_id, total);
    co_return std::optional<std::int64_t>(plain->message_id);
  }
  co_return first_id;
}

async::Task<void> telegram_send_attachments(std::optional<std::int64_t> reply_to,
                                            std::shared_ptr<TelegramApi> api,
                                            std::vector<TelegramReplyAttachment> attachments,
                                            std::int64_t chat_id) {
  const std::size_t total = attachments.size();
  if (total == 0) co_return;
  TLOG_INFO(kTarget, "[telegram-sender] event=attachments_start count={} reply_to_message_id={}", total,
            optional_id_text(reply_to));
  for (std::size_t i = 0; i < total; ++i) {
    const fs::path& path = attachments[i].path;
    auto sent = co_await upload_document(api, chat_id, path, reply_to);
    if (!sent && reply_to && sent.error().kind == TelegramApiErrorKind::BadRequest &&
        is_telegram_reply_missing(sent.error().text)) {
      TLOG_WARN(kTarget, "[telegram-sender] event=send_reply_missing_retry");
      sent = co_await upload_document(api, chat_id, path, std::nullopt);
    }
    if (sent) {
      TLOG_INFO(kTarget, "[telegram-sender] event=attachment_sent attachment_index={} total_attachments={}",
                i, total);
      continue;
    }
    const std::string name = utf8_file_name(path).value_or("文件");
    std::string notice;
    if (sent.error().kind == TelegramApiErrorKind::FileTooBig) {
      TLOG_WARN(kTarget, "[telegram-sender] event=attachment_too_big attachment_index={} size={} limit={}", i,
                sent.error().size, sent.error().limit);
      notice = attachment_too_big_notice(name, sent.error().size);
    } else {
      TLOG_WARN(kTarget, "[telegram-sender] send_document failed for {}: {}", path.string(),
                telegram_api_error_text(sent.error()));
      notice = attachment_failed_notice(name);
    }
    (void)co_await telegram_send_message_or_unquoted(api, chat_id, std::move(notice), std::nullopt, reply_to);
  }
}

async::Task<SendResult<std::optional<std::int64_t>>> telegram_send_rendered_chunks(
    std::optional<std::int64_t> reply_to, std::shared_ptr<TelegramApi> api, std::string markdown,
    std::int64_t chat_id, TelegramAttachmentCheck allowed) {
  TelegramRenderedReply reply = co_await render_telegram_html_off_thread(markdown, std::move(allowed));
  auto attachments = reply.attachments;
  auto first = co_await telegram_send_chunks(reply_to, api, std::move(reply), chat_id);
  if (!first) co_return tl::unexpected(first.error());
  co_await telegram_send_attachments(*first, std::move(api), std::move(attachments), chat_id);
  co_return *first;
}

async::Task<SendResult<void>> telegram_finalize_draft(std::optional<std::int64_t> preview_message_id,
                                                      std::optional<std::int64_t> reply_to,
                                                      std::shared_ptr<TelegramApi> api, std::string markdown,
                                                      std::int64_t chat_id, TelegramAttachmentCheck allowed) {
  TelegramRenderedReply reply = co_await render_telegram_html_off_thread(markdown, std::move(allowed));
  const std::size_t n = reply.chunks.size();
  const std::size_t a = reply.attachments.size();
  const std::size_t b = markdown.size();
  auto attachments = reply.attachments;

  if (!preview_message_id) {
    TLOG_INFO(
        kTarget,
        "[telegram-draft] event=final_send_without_preview chunk_count={} attachment_count={} text_bytes={}",
        n, a, b);
    auto first = co_await telegram_send_chunks(reply_to, api, std::move(reply), chat_id);
    if (!first) co_return tl::unexpected(first.error());
    co_await telegram_send_attachments(*first, api, std::move(attachments), chat_id);
    TLOG_INFO(kTarget,
              "[telegram-draft] event=final_sent_without_preview first_message_id={} chunk_count={} "
              "attachment_count={}",
              optional_id_text(*first), n, a);
    co_return SendResult<void>{};
  }
  const std::int64_t p = *preview_message_id;
  if (n == 0) {
    TLOG_INFO(kTarget, "[telegram-draft] event=final_empty preview_message_id={}", p);
    co_return SendResult<void>{};
  }

  const std::string plain = first_nonblank_chunk(reply.source_text);
  auto edited = co_await telegram_edit_message(api, chat_id, p, reply.chunks[0], plain);
  if (edited) {
    TLOG_INFO(
        kTarget,
        "[telegram-draft] event=final_edit_ok preview_message_id={} chunk_count={} extra_chunk_count={} "
        "attachment_count={} text_bytes={}",
        p, n, n - 1, a, b);
    for (std::size_t i = 1; i < n; ++i) {
      auto sent = co_await telegram_send_html(std::nullopt, api, reply.chunks[i], chat_id);
      if (!sent) co_return tl::unexpected(sent.error());
      TLOG_INFO(kTarget,
                "[telegram-draft] event=final_extra_chunk_sent preview_message_id={} chunk_index={} "
                "total_chunks={} message_id={}",
                p, i, n, *sent);
    }
    co_await telegram_send_attachments(p, api, std::move(attachments), chat_id);
    TLOG_INFO(kTarget,
              "[telegram-draft] event=final_complete mode=edit preview_message_id={} chunk_count={} "
              "attachment_count={}",
              p, n, a);
    co_return SendResult<void>{};
  }
  if (edited.error().kind != TelegramSendErrorKind::Transport) co_return tl::unexpected(edited.error());
  TLOG_WARN(
      kTarget,
      "[telegram-draft] event=final_edit_fallback preview_message_id={} chunk_count={} attachment_count={} "
      "reason={}",
      p, n, a, edited.error().text);
  auto first = co_await telegram_send_chunks(reply_to, api, std::move(reply), chat_id);
  if (!first) co_return tl::unexpected(first.error());
  // The answer stands whole below the preview now: the stale fragment above it goes.
  auto removed = co_await telegram_delete_message(api, chat_id, p);
  if (!removed)
    TLOG_WARN(kTarget, "[telegram-draft] event=stale_preview_delete_failed preview_message_id={} reason={}", p,
              telegram_api_error_text(removed.error()));
  co_await telegram_send_attachments(*first, api, std::move(attachments), chat_id);
  TLOG_INFO(
      kTarget,
      "[telegram-draft] event=final_fallback_sent preview_message_id={} first_message_id={} chunk_count={} "
      "attachment_count={}",
      p, optional_id_text(*first), n, a);
  co_return SendResult<void>{};
}

}  // namespace tarvo::connector::im::telegram
