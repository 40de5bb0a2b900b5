#include "runtime/worker/teammate_worker.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "logging/logging.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_paths.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::worker {
namespace {

using agent::TeammateRunArgs;

constexpr std::string_view kLogTarget = "app_lib::runtime::agent::worker_runtime";

constexpr std::string_view kTeamReminder = R"(<system-reminder>
# 团队协作

你是团队 "{team_name}" 的成员。

**你的身份**：
- 名字: {agent_name}

**团队资源**：
- 团队配置: {team_json_path}
- 任务列表: {tasks_dir_path}

**团队负责人**：Lead 的名字是 "team-lead"。把进度和完成情况发给 Lead。

如果收到 Lead 明确要求你直接回答、发表观点、生成内容或给出结论，先完成该指令并用 SendMessage 发给 team-lead；不要先读取团队配置或任务列表。

只有当当前任务确实需要了解队友名单、任务分工或共享任务状态时，再读取团队配置文件或检查任务列表。需要分工时创建新任务，完成后标记任务为 resolved。

**重要**：始终用名字（如 "team-lead", "researcher", "analyzer"）称呼队友，绝不用 UUID。发消息时直接用名字：

```json
{
  "to": "team-lead",
  "message": {"type": "text", "content": "你的消息内容"},
  "summary": "5-10 字预览"
}
```
</system-reminder>)";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string sender_debug(const agent::InboxSender& sender) {
  switch (sender.kind) {
    case agent::InboxSender::Kind::Lead: return "Lead";
    case agent::InboxSender::Kind::Teammate: return "Teammate(\"" + sender.name + "\")";
    case agent::InboxSender::Kind::System: return "System";
  }
  return "System";
}

void write_meta_file(const TeammateRunArgs& args) {
  const agent::AgentTranscriptMeta& meta = args.meta;
  auto warn = [&](const std::string& error) {
    TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} failed to write transcript sidecar: {}; continuing without it",
              args.agent_id, error);
  };
  std::filesystem::path path;
  if (meta.is_teammate) {
    if (!meta.team_id || meta.team_id->empty()) {
      warn("Teammate AgentTranscriptMeta.team_id must hold the team_name (agent_id=" + meta.agent_id + ")");
      return;
    }
    path = agent::TeamPaths{*args.team_storage_root, *meta.team_id}.teammates_dir() / (meta.agent_id + ".meta.json");
  } else {
    path = *args.team_storage_root / "subagents" / (meta.agent_id + ".meta.json");
  }
  if (Status written = storage::write_atomic(path, transcript_meta_json(meta)); !written)
    warn(written.error().message());
}

// Removes the teammate from its team and the registries.
async::Task<void> cleanup_teammate(std::shared_ptr<const TeammateRunArgs> args, std::string name) {
  if (args->team) {
    auto guard = co_await args->team->mutex.lock();
    std::erase_if(args->team->record.teammates, [&](const agent::TeamMember& m) { return m.name == name; });
  }
  if (args->agent_names)
    co_await args->agent_names->unregister_agent_name(args->conversation_id, args->team_name, name);
  if (args->inbox_registry)
    co_await args->inbox_registry->unregister_agent_inbox(args->conversation_id, args->team_name, args->agent_id);
  if (args->cancellation_registry)
    co_await args->cancellation_registry->remove_handle(args->conversation_id, args->team_name, args->agent_id);
  TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} cleanup complete", args->agent_id, name);
}

}  // namespace

std::string sender_display_name(const agent::InboxSender& sender) { return sender.label(); }

tools::shell::TranscriptLine user_transcript_line(std::string content, std::string from) {
  tools::shell::TranscriptLine line;
  line.role = "user";
  line.content = std::move(content);
  line.from = std::move(from);
  return line;
}

tools::shell::TranscriptLine transcript_line_from_message(const llm::ChatMessage& message) {
  tools::shell::TranscriptLine line;
  line.role = message.role;
  line.content = message.content;
  if (message.tool_calls && !message.tool_calls->empty()) {
    std::vector<tools::shell::TranscriptToolCall> calls;
    for (const llm::ToolCall& c : *message.tool_calls) calls.push_back({c.id, c.name, c.arguments});
    line.tool_calls = std::move(calls);
  }
  line.tool_call_id = message.tool_call_id;
  line.tool_name = message.name;
  return line;
}

std::string teammate_team_reminder(const std::string& team_name, const std::string& agent_name,
                                   const std::filesystem::path& config_path,
                                   const std::filesystem::path& tasks_dir) {
  std::string text = replace_all(std::string(kTeamReminder), "{team_name}", team_name);
  text = replace_all(std::move(text), "{agent_name}", agent_name);
  text = replace_all(std::move(text), "{team_json_path}", config_path.string());
  return replace_all(std::move(text), "{tasks_dir_path}", tasks_dir.string());
}

std::string transcript_meta_json(const agent::AgentTranscriptMeta& meta) {
  nlohmann::ordered_json j;
  j["agent_id"] = meta.agent_id;
  if (!meta.name.empty()) j["agent_name"] = meta.name;
  j["kind"] = meta.is_teammate ? "teammate" : "subagent";
  if (meta.employee_id) j["employee_id"] = *meta.employee_id;
  if (meta.team_id) j["team_id"] = *meta.team_id;
  if (meta.spawned_by) j["spawned_by"] = *meta.spawned_by;
  j["spawned_at"] = format_rfc3339_z(meta.spawned_at);
  if (meta.model) j["model"] = *meta.model;
  j["is_async"] = true;
  j["tool_whitelist"] = meta.tool_whitelist;
  if (!meta.boot_system_prompt.empty()) j["boot_system_prompt"] = meta.boot_system_prompt;
  return j.dump(2);
}

agent::TeammateWorkerFn make_teammate_worker(TeammateWorkerServices services) {
  auto shared = std::make_shared<const TeammateWorkerServices>(std::move(services));
  return [shared](TeammateRunArgs args) { return run_teammate_worker(std::move(args), shared); };
}

async::Task<void> run_teammate_worker(TeammateRunArgs run_args, std::shared_ptr<const TeammateWorkerServices> services) {
  auto args = std::make_shared<const TeammateRunArgs>(std::move(run_args));
  if (!services) services = std::make_shared<const TeammateWorkerServices>();
  const std::string& id = args->agent_id;
  const std::string name = args->meta.name;
  if (args->mode == agent::WorkerMode::AsyncOneShot) {
    TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} WorkerMode::AsyncOneShot — delegating to SubagentWorkerRuntime",
              id);
    co_return;
  }
  TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} idle loop started", id, name);
  if (args->team_storage_root) {
    // The sidecar's write syncs the disk: off the I/O thread.
    auto write = [args]() -> Result<bool> {
      write_meta_file(*args);
      return true;
    };
    (void)co_await async::run_blocking(std::move(write));
  }

  auto history = std::make_shared<std::vector<llm::ChatMessage>>();
  if (args->team_storage_root && args->team) {
    std::string team_name;
    {
      auto guard = co_await args->team->mutex.lock();
      team_name = args->team->record.team_name;
    }
    const agent::TeamPaths paths{*args->team_storage_root, team_name};
    const std::string reminder =
        teammate_team_reminder(team_name, name, paths.team_config_path(), paths.team_tasks_dir());
    history->push_back(new_chat_message("user", reminder));
    (void)tools::shell::append_transcript_line(agent::TeamPaths{*args->team_storage_root, args->team_name}
                                                   .teammate_transcript_path(id),
                                               user_transcript_line(reminder, "system"));
  }
  if (!args->first_task.empty() && args->inbox) {
    agent::InboxItem first = agent::InboxMessage{agent::InboxSender::lead(), nlohmann::json{{"type", "text"}, {"content", args->first_task}}};
    (void)co_await agent::push_inbox_message(args->inbox, std::move(first));
  }

  async::Clock& clock = *services->clock;
  async::Clock::MonoTime next_beat = clock.now() + kTeammateHeartbeat;  // the immediate first tick is taken
  const cancellation::CancellationHandle cancel = args->cancellation ? args->cancellation : cancellation::new_cancellation_handle();
  for (;;) {
    if (cancellation::cancellation_reason(cancel)) {
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} cancelled — running cleanup", id, name);
      break;
    }
    auto event = co_await async::select_biased(cancellation::wait_for_cancellation(cancel), agent::receive_inbox_message(args->inbox),
                                               clock.sleep_until(next_beat));
    if (event.index() == 0) {
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} cancelled — running cleanup", id, name);
      break;
    }
    if (event.index() == 2) {
      TLOG_DEBUG(kLogTarget, "[TeammateIdle] agent={} name={} heartbeat — updating last_active_at", id, name);
      next_beat += kTeammateHeartbeat;
      if (args->team) {
        auto guard = co_await args->team->mutex.lock();
        for (agent::TeamMember& m : args->team->record.teammates) {
          if (m.name == name) {
            m.last_active_at = std::chrono::system_clock::now();
            break;
          }
        }
      }
      continue;
    }
    std::optional<agent::InboxItem>& item = std::get<1>(event);
    if (!item) {
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} inbox closed — exiting gracefully", id, name);
      break;
    }
    if (auto* message = std::get_if<agent::InboxMessage>(&*item)) {
      std::string kind = message->message.value("type", "text");
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} received {} from {} — running turn ({})", id, name,
                kind, sender_debug(message->from), args->engine ? "LLM" : "stub");
      agent::InboxMessage taken = std::move(*message);
      co_await teammate_real_turn(args, services, std::move(taken), history);
    } else if (auto* shutdown = std::get_if<agent::InboxShutdown>(&*item)) {
      TLOG_WARN(kLogTarget,
                "[TeammateIdle] agent={} name={} legacy InboxItem::Shutdown received (reason={}) — ignored, "
                "awaiting Lead cancel",
                id, name, shutdown->reason);
    } else {
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} TaskNotification received (xml_len={}) — ignored in P1",
                id, name, std::get<agent::InboxTaskNotification>(*item).xml.size());
    }
  }
  co_await cleanup_teammate(args, name);
}

}  // namespace tarvo::runtime::worker
