/*
 * Delivers a teammate's last text to the agent its turn was answering, through a chain of lookups:
 * reply target, inbox registry, agent id, inbox, push. A gap at any link ends the delivery without
 * an error to the caller. The chat log entry and the lead's wake come after a successful push, so
 * neither tells of a message the inbox refused.
 */
#include "runtime/worker/teammate_fallback.h"

#include <utility>

#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_paths.h"
#include "runtime/tools/builtin/team/team_chat_log.h"
#include "runtime/tools/builtin/team/structured_message.h"

namespace tarvo::runtime::worker {
namespace {
constexpr std::string_view kLogTarget = "app_lib::runtime::agent::worker_runtime";
}

std::optional<std::string> fallback_reply_target(const agent::InboxSender& sender, const std::string& own_name) {
  switch (sender.kind) {
    case agent::InboxSender::Kind::Lead: return std::string(agent::kLeadAgentName);
    case agent::InboxSender::Kind::Teammate:
      // Without this check a teammate would put its own reply into its own inbox.
      if (sender.name == own_name) return std::nullopt;
      return sender.name;
    case agent::InboxSender::Kind::System: return std::nullopt;
  }
  return std::nullopt;
}

async::Task<void> deliver_teammate_idle_fallback(std::string own_name, std::string final_text,
                                                 agent::InboxSender reply_target, TeammateDeliveryWiring wiring) {
  // The trimmed text is what gets delivered and counted; a reply of blanks and line breaks alone
  // sends nothing.
  const std::string text(unicode::trim(final_text));
  if (text.empty()) co_return;
  const std::optional<std::string> target = fallback_reply_target(reply_target, own_name);
  if (!target) co_return;
  std::shared_ptr<agent::InboxRegistry> inboxes =
      wiring.inbox_registry ? wiring.inbox_registry : wiring.services_inbox_registry;
  if (!inboxes) {
    TLOG_WARN(kLogTarget, "[TeammateIdle] fallback SendMessage skipped: inbox_registry missing agent={} target={}",
              own_name, *target);
    co_return;
  }
  // Inboxes are looked up by agent id while the target is a name; a missing name registry ends the
  // same way as an unknown name.
  std::optional<std::string> target_id;
  if (wiring.agent_names)
    target_id = co_await wiring.agent_names->resolve_agent_id_by_name(wiring.session_id, wiring.team_name, *target);
  if (!target_id) {
    TLOG_WARN(kLogTarget,
              "[TeammateIdle] fallback SendMessage skipped: target name unresolved agent={} target={}", own_name,
              *target);
    co_return;
  }
  auto inbox = co_await inboxes->get_agent_inbox(wiring.session_id, wiring.team_name, *target_id);
  if (!inbox || !*inbox) {
    TLOG_WARN(kLogTarget, "[TeammateIdle] fallback SendMessage skipped: target inbox missing agent={} target={}",
              own_name, *target);
    co_return;
  }
  // The same text in two forms: typed for the chat log, JSON for the inbox.
  const tools::builtin::team::StructuredMessage message = tools::builtin::team::structured_message::Text{text};
  agent::InboxItem item = agent::InboxMessage{agent::InboxSender::teammate(own_name), nlohmann::json{{"type", "text"}, {"content", text}}};
  auto pushed = co_await agent::push_inbox_message(*inbox, std::move(item));
  if (!pushed) {
    TLOG_WARN(kLogTarget, "[TeammateIdle] fallback SendMessage skipped: target inbox closed agent={} target={}",
              own_name, *target);
    co_return;
  }
  agent::TeamPaths paths;
  if (wiring.conversation_dir) paths.root = *wiring.conversation_dir;
  if (wiring.conversation_dir) paths.team = wiring.team_name;
  tools::builtin::team::append_team_chat_message(paths, own_name, *target, message);
  // The message is already in the lead's inbox here, so a missing supervisor costs only the wake.
  // target_id is the lead's own id in this branch.
  if (*target == agent::kLeadAgentName) {
    if (!wiring.lead_idle) {
      TLOG_WARN(kLogTarget, "[TeammateIdle] fallback SendMessage delivered to Lead but lead_idle missing");
    } else {
      runtime::agent::SessionAgentKey lead{wiring.session_id, *target_id};
      std::string team = wiring.team_name;
      (void)co_await wiring.lead_idle->enqueue(std::move(team), std::move(lead));
    }
  }
  TLOG_INFO(kLogTarget, "[TeammateIdle] fallback SendMessage delivered agent={} target={} chars={}", own_name,
            *target, unicode::scalar_count(text));
}

}  // namespace tarvo::runtime::worker
