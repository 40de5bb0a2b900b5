#include "connector/im/telegram/approval_callback.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "common/async/clock.h"
#include "connector/im/shared/ask_coordinator.h"
#include "connector/im/telegram/sender.h"
#include "logging/logging.h"

namespace tarvo::connector::im::telegram {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::telegram";
constexpr std::string_view kExpired = "审批已失效";

const char* resolving_word(ApprovalDecision d) {
  switch (d) {
    case ApprovalDecision::Allow:
      return "allow";
    case ApprovalDecision::Always:
      return "always";
    case ApprovalDecision::Deny:
      return "deny";
  }
  return "deny";
}

Result<ApprovalResolution> from_ask_outcome(const im::shared::AskReplyOutcome& outcome) {
  using R = ApprovalResolution;
  if (std::holds_alternative<im::shared::outcome::NotHandled>(outcome) ||
      std::holds_alternative<im::shared::outcome::TopicChanged>(outcome))
    return R{R::Kind::Expired, {}};
  if (std::holds_alternative<im::shared::outcome::PermissionResolved>(outcome) ||
      std::holds_alternative<im::shared::outcome::Answered>(outcome))
    return R{R::Kind::Submitted, {}};
  if (auto* reply = std::get_if<im::shared::outcome::Reply>(&outcome)) return R{R::Kind::Reply, reply->text};
  return fail(std::get<im::shared::outcome::Failed>(outcome).error);
}

}  // namespace

std::string new_approval_token() {
  std::string hex;
  for (char c : new_uuid_v4_text())
    if (c != '-') hex.push_back(c);
  return hex.substr(0, 16);
}

std::optional<std::pair<std::string, ApprovalDecision>> parse_approval_callback_data(std::string_view data) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto colon = data.find(':', start);
    parts.push_back(
        data.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4 || parts[0] != "tarvo" || parts[1] != "ask") return std::nullopt;
  auto token = trim_white_space(parts[2]);
  if (token.empty()) return std::nullopt;
  ApprovalDecision decision;
  if (parts[3] == "allow")
    decision = ApprovalDecision::Allow;
  else if (parts[3] == "always" || parts[3] == "allow_always")
    decision = ApprovalDecision::Always;
  else if (parts[3] == "deny")
    decision = ApprovalDecision::Deny;
  else
    return std::nullopt;
  return std::pair{std::string(token), decision};
}

async::Task<TelegramResult<std::string>> send_approval_card(std::shared_ptr<ApprovalState> state,
                                                            std::int64_t chat_id, std::int64_t user_id,
                                                            std::string text, PendingApproval entry) {
  auto token = new_approval_token();
  auto data = [&](const char* word) { return fmt::format("tarvo:ask:{}:{}", token, word); };
  const std::string markdown = trim_white_space(text).empty() ? std::string("需要你确认后才能继续。") : text;
  // Through the answers' Markdown-to-HTML path, so that "**PowerShell**" shows bold, not its stars; the
  // card names no file that could leave the machine.
  TelegramRenderedReply rendered =
      co_await render_telegram_html_off_thread(markdown, [](const std::filesystem::path&) { return false; });
  nlohmann::ordered_json keyboard = {{"inline_keyboard",
                                      {{{{"text", "本次允许"}, {"callback_data", data("allow")}},
                                        {{"text", "永久允许"}, {"callback_data", data("allow_always")}}},
                                       {{{"text", "拒绝"}, {"callback_data", data("deny")}}}}}};
  auto card_body = [&](bool html) {
    nlohmann::ordered_json body;
    body["chat_id"] = chat_id;
    if (html && !rendered.chunks.empty()) {
      body["text"] = rendered.chunks.front();
      body["parse_mode"] = "HTML";
    } else {
      body["text"] = strip_emphasis_markers(markdown);
    }
    body["reply_markup"] = keyboard;
    return body;
  };
  bool html = !rendered.chunks.empty();
  auto sent = co_await telegram_call<TgMessage>(state->api, "sendMessage", card_body(html));
  for (std::size_t attempt = 1; !sent; ++attempt) {
    if (html && sent.error().kind == TelegramApiErrorKind::BadRequest && is_telegram_parse_error(sent.error().text)) {
      html = false;  // the platform refused the HTML: the same card as plain text
    } else {
      auto pause = telegram_retry_pause(sent.error(), attempt);
      if (!pause) co_return tl::unexpected(std::move(sent.error()));
      co_await async::sleep_for(*pause);
    }
    sent = co_await telegram_call<TgMessage>(state->api, "sendMessage", card_body(html));
  }
  entry.message_id = sent->message_id;
  entry.chat_id = chat_id;
  entry.user_id = user_id;
  entry.expiry = state->clock->now() + kApprovalLifetime;
  auto guard = co_await state->registry_lock.lock();
  if (state->registry.size() >= kApprovalCapacity) {
    auto first =
        std::min_element(state->registry.begin(), state->registry.end(),
                         [](const auto& a, const auto& b) { return a.second.expiry < b.second.expiry; });
    state->registry.erase(first);
  }
  state->registry[token] = std::move(entry);
  co_return token;
}

async::Task<std::size_t> sweep_expired_approvals(std::shared_ptr<ApprovalState> state) {
  auto guard = co_await state->registry_lock.lock();
  auto now = state->clock->now();
  co_return std::erase_if(state->registry, [&](const auto& kv) { return kv.second.expiry <= now; });
}

async::Task<void> handle_approval_callback(TgCallbackQuery query, std::shared_ptr<ApprovalState> state,
                                           std::shared_ptr<im::shared::AskCoordinator> ask) {
  if (!query.data) co_return;
  auto parsed = parse_approval_callback_data(*query.data);
  if (!parsed) co_return;
  auto [token, decision] = std::move(*parsed);
  if (!query.message) {
    co_await answer_callback_query(state->api, query.id, std::string(kExpired), true);
    co_return;
  }
  std::optional<PendingApproval> entry;
  bool foreign = false;
  {
    auto guard = co_await state->registry_lock.lock();
    auto now = state->clock->now();
    std::erase_if(state->registry, [&](const auto& kv) { return kv.second.expiry <= now; });
    auto it = state->registry.find(token);
    if (it != state->registry.end()) {
      if (it->second.chat_id == query.message->chat.id && it->second.user_id == query.from.id) {
        // Out of the registry before it is resolved: a second press finds nothing.
        entry = std::move(it->second);
        state->registry.erase(it);
      } else {
        foreign = true;
      }
    }
  }
  if (foreign) {
    co_await answer_callback_query(state->api, query.id, "这个审批按钮不属于当前会话。", true);
    co_return;
  }
  if (!entry) {
    co_await answer_callback_query(state->api, query.id, std::string(kExpired), true);
    co_return;
  }
  Result<ApprovalResolution> resolution = fail("unresolved");
  if (ask) {
    auto outcome = co_await im::shared::try_handle_reply(
        ask, entry->session_id, fmt::format("/approve {} {}", entry->ask_id, resolving_word(decision)));
    resolution = from_ask_outcome(outcome);
  } else {
    auto guard = co_await state->resolver_lock.read();
    if (!state->resolver) {
      co_await answer_callback_query(state->api, query.id, "审批暂不可用，请回到 Tarvo 处理。", true);
      co_return;
    }
    resolution = co_await state->resolver(entry->session_id, entry->ask_id, decision);
  }
  if (!resolution) {
    TLOG_WARN(
        kTarget,
        "[telegram-approval] callback resolution failed session={} run={} token={} interaction={} error={}",
        entry->session_id, entry->run_id, token, entry->interaction_id, resolution.error().full_text());
    co_await answer_callback_query(state->api, query.id, "审批处理失败，请稍后重试。", true);
    co_return;
  }
  switch (resolution->kind) {
    case ApprovalResolution::Kind::Expired:
      co_await answer_callback_query(state->api, query.id, std::string(kExpired), true);
      co_return;
    case ApprovalResolution::Kind::Reply:
      co_await answer_callback_query(state->api, query.id, resolution->text, true);
      co_return;
    case ApprovalResolution::Kind::Submitted:
      break;
  }
  co_await answer_callback_query(state->api, query.id, "已提交审批", false);
  if (!entry->message_id) co_return;
  auto cleared = co_await telegram_edit_message_reply_markup(state->api, entry->chat_id, *entry->message_id);
  if (!cleared)
    TLOG_WARN(
        kTarget,
        "[telegram-approval] clear inline keyboard failed session={} run={} token={} interaction={} error={}",
        entry->session_id, entry->run_id, token, entry->interaction_id,
        telegram_api_error_text(cleared.error()));
}

async::Task<void> handle_pairing_start(TgUser sender, std::int64_t chat_id,
                                       std::optional<std::string> payload,
                                       std::filesystem::path channels_root, PairingStore pairings,
                                       std::shared_ptr<TelegramApi> reply_client) {
  bool allowed = co_await telegram_user_allowed(channels_root, sender.id);
  std::string reply;
  if (allowed) {
    reply = "你已配对，可以直接发送消息。";
  } else if (!payload) {
    reply = "请回到 Tarvo 桌面端重新生成配对二维码并扫描。";
  } else {
    Pairer pairer{sender.id, sender.first_name, sender.username, chat_id, std::chrono::system_clock::now()};
    switch (co_await pairings.attach_pairer(*payload, std::move(pairer))) {
      case AttachOutcome::Attached:
      case AttachOutcome::AlreadyAttached:
        reply = "✓ 等待 Tarvo 桌面端批准你的连接请求…";
        break;
      case AttachOutcome::TakenByOther:
        reply = "该配对码已被其他用户使用，请重新生成。";
        break;
      case AttachOutcome::NotFound:
        reply = "配对码已失效，请回到 Tarvo 桌面端重新生成。";
        break;
    }
  }
  (void)co_await telegram_send_with_retry(std::move(reply_client), chat_id,
                                          std::move(reply));  // replies are best effort
}

}  // namespace tarvo::connector::im::telegram
