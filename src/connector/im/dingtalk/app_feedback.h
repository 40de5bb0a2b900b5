#pragma once
// What a DingTalk turn puts up before it runs, so the user sees the agent work: the AI card its answer
// streams into and the thinking reaction on the user's message. Neither stops the turn: a failure is
// logged and the turn runs without it. The reaction comes down after the turn through
// dingtalk_recall_thinking (reply_manager.h).
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "connector/im/dingtalk/reply_manager.h"

namespace tarvo::connector::im::dingtalk {

// Finds the turn's chat (its registered context, else the stored credentials with `target`), prepares the
// turn's records and creates its card; true when a delivered card is bound to the run. The card's id follows
// from `card_run` when given (a lost run's card the turn finishes), else from the run.
async::Task<bool> prepare_dingtalk_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                        std::string run_id, std::optional<DingtalkCardTarget> target,
                                        std::optional<std::string> card_run = std::nullopt,
                                        std::optional<std::string> card_key = std::nullopt);
// `card_key` instead: the card made (again) under that outTrackId, the key a lost turn's card went under.
// A card DingTalk took earlier under `card_id` bound to the run without making it again, so that the run's
// last chunk finishes it in place; false without a chat to address.
async::Task<bool> adopt_dingtalk_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                      std::string run_id, std::optional<DingtalkCardTarget> target,
                                      std::string card_id);
// The thinking reaction on the user's message (once per turn).
async::Task<void> add_dingtalk_thinking(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                        std::string run_id);

}  // namespace tarvo::connector::im::dingtalk
