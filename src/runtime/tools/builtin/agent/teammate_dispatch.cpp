/*
 * Puts a named teammate into an existing team and starts its worker in the background. The call
 * resolves the team and the agent definition, reserves the name, joins the member to the team,
 * registers a cancellation handle and an inbox, and then hands them to the worker function. The
 * order matters: registration comes before the start, and a refusal part-way gives back what was
 * taken so far. The boot prompt joins the definition's inline prompt with a fixed section on
 * working in a team. Diagnostic events mark the stages.
 */
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_config.h"
#include "runtime/agent/worker_tasks.h"
#include "runtime/tools/builtin/agent/agent_tool.h"
#include "runtime/tools/builtin/agent/team_join.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kLogTarget = "app_lib::runtime::tools::builtin::spawn_subagent";

// {team_name} and {teammate_name} are the two placeholders filled in. The other braces belong to
// message samples that must reach the model unchanged, so a format function would trip over them
// where a plain text search does not. The text opens with line breaks that set its heading apart
// from a prompt placed before it.
constexpr std::string_view kTeammateSection = R"SECTION(

## 你正在以 Teammate 身份运行

你不是独自工作。你属于 `{team_name}` 团队的一员，名字是 `{teammate_name}`。
当前团队还有一位 Lead（`team-lead`）与可能存在的其他 Teammate。

### 关键交付纪律（必读）

**团队中的任何人（Lead 与其他 Teammate）都看不到你的 assistant 文本输出**。你在 turn 里直接说的话只会留在你自己的 transcript 里，对外**完全不可见**。

任何你希望让团队中其他人看到的内容（立论、报告、回答、反驳、汇报、确认……）**必须**通过 `SendMessage` 工具送出，否则等于没说。

收到他人指令时的工作流：
1. 收到 user 消息（通常来自 Lead 或其他 Teammate 通过 SendMessage 转发）
2. 思考并准备答复
3. **调用 `SendMessage(to="...", message={"type":"text","content":"你的答复全文"})` 把答复显式发送给接收者**（通常是 `team-lead`，也可以是其他 teammate 名字）
4. 如不调 SendMessage，对方会一直等不到你的回应

如果收到的是明确要求你直接回答、发表观点、生成内容或给出结论的指令，优先完成这条指令并立刻用 `SendMessage` 发回完整结果；不要先查看团队配置或任务列表，除非指令明确要求你读取它们。

这条直接回复规则高于员工模板里的“第一步加载技能/读取背景/查看任务”类启动建议。只有当缺少该技能或背景就无法完成当前内容时，才先调用必要工具；工具完成后必须继续用 `SendMessage` 发回结果，不能停在“我先查看/我先加载”的说明文字。

### 与 Lead / 其他 Teammate 通信
- 用 `SendMessage(to=..., message={"type":"text","content":"..."})` 给具体名字的成员发消息。
- 给 Lead 发 → `to: "team-lead"`。
- 广播给所有 Teammate（不含 Lead）→ `to: "*"`。
- **不要**用 SendMessage 报告 task 进度；用 `TaskUpdate(status=in_progress|completed)`。

### 任务市场
- 你可以用 `TaskList()` 查看 Team 的共享任务清单。
- 看到 owner 为空 / "*" 的任务，如果适合你的能力，用 `TaskClaim(task_id)` 认领。
- 不要重复认领别人已经 owner 的 task。

### 优雅关闭
- 你可能收到 `shutdown_request`（`{"type":"shutdown_request","reason":"..."}`）。
- 你**必须**用 `SendMessage(to="team-lead", message={"type":"shutdown_response","request_id":"...","approve":<bool>,"reason":"..."})` 显式回应。
- 如果工作已收尾且无未保存状态，approve=true；否则 approve=false 并简述原因（Lead 可以 retry 或 TaskStop 强制关闭）。

### 协作纪律
- **不要**询问用户（Ask）。你是 async，任何 ask 会被自动 deny。
- 跨 turn 你的 conversation history 会被保留；但其他 Teammate 的 history 你看不见 — 该交换的信息**显式** SendMessage。
- 完成阶段性产出：`TaskUpdate(status=completed)` + `SendMessage(to=team-lead, message={"type":"text","content":"..."})` 通报。
)SECTION";

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder cannot loop forever: a 5-character name put in at position 10 makes the search
// continue at 15.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct DispatchIds {
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::string agent_id;
  std::string team_name;
};

void record_teammate_event(const DispatchIds& ids, std::string_view event, nlohmann::json payload) {
  using namespace logging::telemetry;
  DiagnosticEntry entry = diagnostic_entry_new(event);
  entry = diagnostic_entry_with_conversation_id(std::move(entry), ids.conversation_id);
  entry = diagnostic_entry_with_run_id(std::move(entry), ids.run_id);
  entry = diagnostic_entry_with_tool_call_id(std::move(entry), ids.tool_call_id);
  entry = diagnostic_entry_with_agent_id(std::move(entry), ids.agent_id);
  entry = diagnostic_entry_with_team_name(std::move(entry), ids.team_name);
  entry = diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

ToolCallResult failed(std::string message) { return tl::unexpected(execution_failed(std::move(message))); }

// Takes back what a spawn registered before its run could start: the membership, the name and the two
// registry entries.
async::Task<void> withdraw_teammate(runtime::agent::TeamHandle team, std::shared_ptr<runtime::agent::AgentNameRegistry> names,
                                    runtime::agent::AgentRuntimeRegistries registries, std::string session, std::string team_name,
                                    std::string name, std::string agent_id) {
  {
    // The scope ends the team's lock before the registry calls below suspend, so no other join has
    // to wait for them. Erasing by name hits one member, because a join refuses a name already in
    // the team.
    auto guard = co_await team->mutex.lock();
    std::erase_if(team->record.teammates, [&](const runtime::agent::TeamMember& m) { return m.name == name; });
  }
  co_await names->unregister_agent_name(session, team_name, name);
  // Both registries are optional. When the config write could not be started, neither entry for
  // this agent exists yet, and the freshly made agent id keeps other teammates' entries out of
  // reach.
  if (registries.teammate_inboxes)
    co_await registries.teammate_inboxes->unregister_agent_inbox(session, team_name, agent_id);
  if (registries.teammate_cancellations)
    co_await registries.teammate_cancellations->remove_handle(session, team_name, agent_id);
}

}  // namespace

std::string teammate_boot_prompt(const std::optional<std::string>& inline_prompt,
                                 const std::string& team_name, const std::string& teammate_name) {
  std::string section = replace_all(std::string(kTeammateSection), "{team_name}", team_name);
  section = replace_all(std::move(section), "{teammate_name}", teammate_name);
  // A prompt that is missing or only white space counts as none, and the team section then stands
  // alone. Otherwise the prompt goes in untrimmed ahead of it: "You review code." gives that
  // sentence, a line break, then the section.
  if (inline_prompt && !unicode::trim(*inline_prompt).empty()) return *inline_prompt + "\n" + section;
  return section;
}

// Up to the name registration a refusal has nothing to undo. From there on each refusal returns
// what has been taken: a failed join gives back the name, a failed start goes through
// withdraw_teammate. A new step that registers something has to be added to that function too, or
// its entry survives a refused spawn.
async::Task<ToolCallResult> dispatch_teammate(std::shared_ptr<const runtime::agent::SpawnSubagentLauncher> launcher,
                                              std::shared_ptr<runtime::agent::AgentRegistry> agents,
                                              runtime::agent::TeammateWorkerFn teammate_worker, AgentToolInput input,
                                              std::string requested_team, ToolExecutionContext context,
                                              std::shared_ptr<runtime::agent::AgentWorkerTasks> workers) {
  if (workers && workers->stopped()) co_return failed(runtime::agent::kAgentWorkersStoppedText);
  auto teams = require_team_registry(context);
  if (!teams) co_return failed(teams.error().message());
  auto names = require_agent_names(context);
  if (!names) co_return failed(names.error().message());
  // These references point into `context`, a by-value parameter kept in the coroutine frame, so
  // they stay valid across suspensions as long as it is not moved from.
  const std::string& session = context.conversation_id;
  const std::optional<std::string>& active = context.active_team_name;

  // The team, falling back to the active one.
  std::optional<runtime::agent::TeamHandle> team = co_await (*teams)->get_team_handle(session, requested_team);
  // A misspelt team name does not fail the spawn while an active team exists: a request for
  // "reserch" with "research" active joins "research" and logs a warning.
  if (!team) {
    if (!active) {
      co_return failed("team `" + requested_team +
                       "` not found in this session — call TeamCreate first or check the spelling");
    }
    team = co_await (*teams)->get_team_handle(session, *active);
    if (!team) {
      co_return failed("team `" + requested_team + "` not found in this session, and active team `" +
                       *active + "` is not available");
    }
    TLOG_WARN(kLogTarget, "[spawn_subagent] caller-supplied team_name {} not found; using active team {}",
              requested_team, *active);
  }
  if (active && *active != requested_team) {
    TLOG_WARN(
        kLogTarget,
        "[spawn_subagent] caller-supplied team_name {} differs from active team {}; using resolved team "
        "handle",
        requested_team, *active);
  }
  // The name, then the definition.
  if (!input.name) co_return failed("name is required for Teammate dispatch (team_name was set)");
  const std::string name = *input.name;
  const std::string type = *resolve_subagent_type(input, true);
  std::optional<runtime::agent::AgentDefinition> definition =
      agents ? agents->get_agent_definition(type) : std::nullopt;
  if (!definition) {
    std::vector<runtime::agent::AgentDefinition> all =
        agents ? agents->list_agent_definitions() : std::vector<runtime::agent::AgentDefinition>{};
    co_return failed(unknown_subagent_type_text(type, all));
  }
  const std::optional<std::string> model = input.model ? input.model : definition->model;
  std::optional<std::string> inline_prompt;
  // A definition that names a prompt file keeps its system prompt out of the boot prompt, which
  // then consists of the team section alone; an empty system prompt has the same effect.
  if (!definition->prompt_file && !definition->system_prompt.empty())
    inline_prompt = definition->system_prompt;

  // A new agent id, and the team's name as its record holds it.
  const std::string agent_id = "agent-" + new_uuid_v4_text();
  // Copied under the lock because the registry calls below key on it. After a fallback it differs
  // from `requested_team`, and a key built from the request would not match the team joined.
  std::string team_name;
  {
    auto guard = co_await (*team)->mutex.lock();
    team_name = (*team)->record.team_name;
  }
  const DispatchIds ids{session, context.run_id, context.tool_call_id, agent_id, team_name};

  // A name already in the team: the earlier spawn stands.
  if (auto existing = co_await (*names)->resolve_agent_id_by_name(session, team_name, name)) {
    // Answered as a success, with the id of the teammate that already exists. The id generated
    // above is dropped and the new prompt starts no second run.
    nlohmann::json data = {{"agent_id", *existing},
                           {"duplicate_suppressed", true},
                           {"name", name},
                           {"status", "teammate_spawned"}};
    co_return tool_result_ok(kAgentToolName,
                             "teammate `" + name + "` already registered; duplicate spawn suppressed",
                             std::move(data));
  }
  // The name is registered before the teammate exists, so a second spawn under it is refused.
  record_teammate_event(ids, "tool.spawn_subagent.teammate.name_registered", {{"agent_name", name}});
  // The lookup above and this call suspend separately, so two spawns of one name can both get past
  // the lookup. The registration is the deciding step, and the loser is refused here with nothing
  // else taken.
  if (auto registered = co_await (*names)->register_agent_name(session, team_name, name, agent_id);
      !registered)
    co_return failed("name `" + registered.error().name + "` already registered in session/team");
  TLOG_INFO(kLogTarget,
            "[spawn_subagent][diag] teammate name registered: session={} team={} agent_id={} agent_name={}",
            session, team_name, agent_id, name);

  // The parent's side of the launch, which the teammate's model engine is built from.
  runtime::agent::SubagentParentContext parent = parent_context_from(context);

  // Membership, checked and taken under one hold of the team's lock.
  const std::optional<std::string> employee_id = definition->source_kind == runtime::agent::kDigitalEmployeeSourceKind
                                                     ? std::optional(definition->name)
                                                     : std::nullopt;
  // Stays empty in the transcript meta when the context has no agent id, while the membership
  // record shows "unknown".
  const std::optional<std::string> spawned_by = context.agent_id;
  const auto now = std::chrono::system_clock::now();
  runtime::agent::TeamMember member{agent_id, name, runtime::agent::TeammateData{employee_id.value_or(""), spawned_by.value_or("unknown")},
                    now, now};
  // A full team is noticed only here, after the name was reserved. The name is released again, or
  // a later spawn under it would be answered as the duplicate of a teammate that does not exist.
  if (auto joined = co_await join_team_as_teammate(*team, std::move(member)); !joined) {
    co_await (*names)->unregister_agent_name(session, team_name, name);
    co_return failed("Failed to join team as Teammate: " + team_join_error_text(joined.error()));
  }

  // The durable copy may lag behind; a failure only costs the file.
  async::Executor ex = co_await boost::asio::this_coro::executor;
  if (context.conversation_dir) {
    auto persist = [registry = *teams, session, team_name, dir = *context.conversation_dir]() -> async::Task<void> {
      auto persisted = co_await runtime::agent::persist_team_config(registry, session, team_name, dir);
      if (!persisted)
        TLOG_WARN(kLogTarget, "[SpawnTeammate] persist config.json failed: {}", persisted.error().display());
    };
    // A write that fails is just logged, but a write that cannot be started means the workers no
    // longer accept tasks, so the whole spawn is undone.
    if (!workers) {
      async::spawn(ex, std::move(persist));
    } else if (Status started = workers->start(ex, nullptr, std::move(persist)); !started) {
      co_await withdraw_teammate(*team, *names, context.registries, session, team_name, name, agent_id);
      co_return failed(started.error().message());
    }
  }

  // Registered before the call answers, so a message or a stop sent right after finds them.
  std::shared_ptr<runtime::agent::AgentInbox> inbox = runtime::agent::new_agent_inbox();
  // The same handle goes into the registry, into the worker's arguments and to `workers`, so a
  // cancel through one of them is seen by the others.
  cancellation::CancellationHandle cancel =
      context.cancellation ? cancellation::child_cancellation_handle(context.cancellation) : cancellation::new_cancellation_handle();
  if (context.registries.teammate_cancellations)
    co_await context.registries.teammate_cancellations->register_handle(session, team_name, agent_id, cancel);
  if (context.registries.teammate_inboxes)
    co_await context.registries.teammate_inboxes->register_agent_inbox(session, team_name, agent_id, inbox);

  // The boot prompt and the teammate's model engine.
  const std::string boot_prompt = teammate_boot_prompt(inline_prompt, team_name, name);
  std::optional<runtime::agent::TeammateLlmEngine> engine = co_await launcher->build_teammate_llm_engine(parent);
  record_teammate_event(
      ids, "tool.spawn_subagent.teammate.worker_ctx_built",
      {{"agent_name", name},
       {"team_name", team_name},
       {"employee_id", employee_id ? nlohmann::json(*employee_id) : nlohmann::json(nullptr)}});
  record_teammate_event(ids, "tool.spawn_subagent.teammate.spawning", {{"agent_name", name}});

  // The teammate's worker, in the background.
  if (teammate_worker) {
    runtime::agent::TeammateRunArgs args;
    args.engine = std::move(engine);
    args.meta = runtime::agent::AgentTranscriptMeta{agent_id,    name, employee_id, team_name,
                                    spawned_by,  now,  model,       definition->allowed_tools,
                                    boot_prompt, true};
    args.first_task = input.prompt;
    args.max_iterations = definition->max_iterations;
    args.conversation_id = session;
    args.agent_id = agent_id;
    args.team_name = team_name;
    args.team = *team;
    // This has to be the inbox registered above; a new one here would leave messages sent to the
    // teammate without a reader.
    args.inbox = inbox;
    args.cancellation = cancel;
    args.agent_names = *names;
    args.inbox_registry = context.registries.teammate_inboxes;
    args.cancellation_registry = context.registries.teammate_cancellations;
    args.team_storage_root = context.conversation_dir;
    // Moves its captures out when called, so the body can run once; `args` and `teammate_worker`
    // are spent after this statement and must not be used below.
    auto body = [teammate_worker = std::move(teammate_worker), args = std::move(args)]() mutable {
      return teammate_worker(std::move(args));
    };
    if (!workers) {
      async::spawn(ex, std::move(body));
    } else if (Status started = workers->start(ex, cancel, std::move(body)); !started) {
      // The stop came while this spawn was under way: nothing of the teammate stays behind.
      co_await withdraw_teammate(*team, *names, context.registries, session, team_name, name, agent_id);
      co_return failed(started.error().message());
    }
  }

  // The handle the caller addresses the teammate by.
  nlohmann::json handle = {{"agent_id", agent_id}, {"name", name}, {"status", "teammate_spawned"}};
  // The text is the handle itself as compact JSON and the data part is null, while a suppressed
  // duplicate answers with a sentence and puts its JSON in the data. Both carry the status
  // "teammate_spawned".
  co_return tool_result_ok(kAgentToolName, handle.dump(), nullptr);
}

}  // namespace tarvo::runtime::tools::builtin::agent
