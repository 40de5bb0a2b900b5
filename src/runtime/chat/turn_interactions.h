#pragma once
// The interaction step of a tool round, after the permission step: each call that asks the user a
// question (AskUserQuestion) is registered, announced ("interaction:required"), shown as the one-shot stage
// waitingInteraction, waited for with the run slot freed, and replayed with the answer, one interaction at
// a time. A cancelled or dropped interaction becomes an error result. Then the round's records: the skill
// folders its Skill calls loaded, and whether a call meant to write failed.
//
//   auto final = co_await resolve_interactions(std::move(after_permissions), ctx);
#include <set>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/model_request.h"
#include "runtime/chat/turn_human_wait.h"

namespace tarvo::runtime::chat {

inline constexpr const char* kInteractionPlaneRequired =
    "interaction control plane is required to handle InteractionRequired tool outcomes";
inline constexpr const char* kInteractionClosedText =
    "Interaction request was closed before it was resolved.";
inline constexpr const char* kInteractionCancelledText =
    "Interaction request cancelled because the turn was cancelled.";
// The stage text of the only interaction kind.
inline constexpr const char* kAskUserQuestionKind = "AskUserQuestion";
// The replay source a replayed interaction call carries.
inline constexpr const char* kResolvedPendingInteraction = "resolved_pending_interaction";

async::Task<Result<std::vector<RoundToolResult>>> resolve_interactions(std::vector<RoundToolResult> outcomes,
                                                                       HumanWaitContext ctx);

// The canonical folders of the skills that this round's successful Skill calls loaded; blank ids and
// folders that are no skill are left out silently.
std::set<std::string> loaded_skill_dirs(const std::vector<RoundToolResult>& outcomes,
                                        const std::vector<llm::ToolCall>& calls);
// Removes the loaded ones from the selected skills still waiting to be loaded, keeping the others' order.
void drop_loaded_skills(std::vector<std::string>& unloaded, const std::set<std::string>& loaded);

// Whether a call meant to write came back as an error, an unanswered ask or a refusal.
bool round_failed_write(const std::vector<RoundToolResult>& outcomes,
                        const std::set<std::string>& write_intent_ids);

}  // namespace tarvo::runtime::chat
