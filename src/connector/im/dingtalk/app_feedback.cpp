#include "connector/im/dingtalk/app_feedback.h"

#include <utility>

#include "common/async/task.h"
#include "connector/im/dingtalk/card.h"
#include "connector/im/dingtalk/card_streaming.h"
#include "logging/logging.h"

namespace tarvo::connector::im::dingtalk {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::reply_manager";

async::Task<std::optional<DingtalkCredentials>> stored_credentials(std::shared_ptr<ReplyManager> manager) {
  auto guard = co_await manager->credentials->mutex.lock();
  co_return manager->credentials->value;
}

// The chat's reply context, else one made from the stored credentials and the turn's own target.
async::Task<std::optional<DingtalkReplyContext>> turn_reply_context(std::shared_ptr<ReplyManager> manager,
                                                                    std::string session_id,
                                                                    std::optional<DingtalkCardTarget> target) {
  auto context = co_await reply_context(manager, session_id);
  if (context) co_return context;
  auto credentials = co_await stored_credentials(manager);
  if (credentials && target)
    context = DingtalkReplyContext{*target, credentials->client_id, credentials->client_secret,
                                   credentials->robot_code, std::nullopt};
  co_return context;
}

}  // namespace

async::Task<bool> prepare_dingtalk_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                        std::string run_id, std::optional<DingtalkCardTarget> target,
                                        std::optional<std::string> card_run,
                                        std::optional<std::string> card_key) {
  auto context = co_await turn_reply_context(manager, session_id, std::move(target));
  if (!context) {
    TLOG_WARN(kTarget,
              "[reply-manager] no credentials or reply target for queued DingTalk turn session={} run={}",
              session_id, run_id);
    co_return false;
  }
  const std::string key = dingtalk_turn_key(session_id, run_id);
  {
    auto guard = co_await manager->session_texts->mutex.lock();
    manager->session_texts->value.erase(session_id);
  }
  {
    auto guard = co_await manager->card_sequences->mutex.lock();
    manager->card_sequences->value.insert_or_assign(key, 0u);
  }
  const std::string card_id = card_key ? *card_key : build_card_id(session_id, card_run ? *card_run : run_id, 0);
  auto handle = co_await deliver_recorded_card(manager, session_id, *context, card_id);
  if (!handle) {
    TLOG_WARN(kTarget,
              "[reply-manager] card creation failed for session {}, reply will not be sent to DingTalk",
              session_id);
  } else {
    ActiveCard card = delivered_card(*context, run_id, handle->out_track_id, handle->inputing_set);
    co_await store_active_card(manager, key, std::move(card));
    TLOG_INFO(kTarget, "[reply-manager] registered context for session {}", session_id);
  }
  co_return co_await has_bound_card(manager, session_id, run_id);
}

async::Task<bool> adopt_dingtalk_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                      std::string run_id, std::optional<DingtalkCardTarget> target,
                                      std::string card_id) {
  auto context = co_await turn_reply_context(manager, session_id, std::move(target));
  if (!context) co_return false;
  const std::string key = dingtalk_turn_key(session_id, run_id);
  // It has streamed (or may have): its finish sends the inputting status first all the same.
  ActiveCard card = delivered_card(*context, run_id, std::move(card_id), false);
  co_await store_active_card(manager, key, std::move(card));
  co_return co_await has_bound_card(manager, session_id, run_id);
}

async::Task<void> add_dingtalk_thinking(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                        std::string run_id) {
  const std::string key = dingtalk_turn_key(session_id, run_id);
  {
    auto guard = co_await manager->thinking_records->mutex.lock();
    if (manager->thinking_records->value.contains(key)) co_return;
  }
  auto context = co_await reply_context(manager, session_id);
  if (!context || !context->thinking) co_return;
  // The robot's stored credentials when the channel has them, else those the chat was registered with.
  if (auto credentials = co_await stored_credentials(manager)) {
    context->client_id = credentials->client_id;
    context->client_secret = credentials->client_secret;
    context->robot_code = credentials->robot_code;
  }
  auto added =
      co_await dingtalk_thinking_emotion(context->robot_code, "reply", context->client_id,
                                         context->client_secret, manager->token_override, *context->thinking);
  if (!added) {
    TLOG_WARN(kTarget, "[dingtalk-thinking] add failed session={} run={}: {}", session_id, run_id,
              added.error().full_text());
    co_return;
  }
  co_await record_dingtalk_thinking(manager, key, std::move(*context));
  TLOG_INFO(kTarget, "[dingtalk-thinking] added session={} run={}", session_id, run_id);
}

}  // namespace tarvo::connector::im::dingtalk
