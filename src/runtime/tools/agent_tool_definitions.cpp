// The agent and team tools: Agent, SendMessage, TeamCreate, TeamDelete, TeamSwitch and TeammateStop.
#include <memory>
#include <string_view>

#include "runtime/tools/builtin/team/send_message.h"
#include "runtime/tools/builtin/team/team_lifecycle_tools.h"
#include "runtime/tools/builtin/team/teammate_stop.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kAgentDescription =
    "【Composite 工具】启动一个子 Agent 执行聚焦任务。适用场景：任务需要干净的上下文、专门的 Agent 类型或不同的模型。"
    "`subagent_type` 的取值以每轮 turn 的工具描述动态列表为准：包括 builtin 类型、用户自定义 Agent，以及当前用户已雇佣的数字员工 ID（`emp-...`）。\n"
    "\n"
    "不适用场景：不要为了“再确认一下”、探索不熟悉的能力、普通文件读取、查看图片、OCR、浏览网页或对同一任务反复尝试而调用，除非该 Agent 的描述明确赋予了父 Agent 所不具备的能力。\n"
    "\n"
    "交付责任：父 Agent 始终负责最终的交付检查。Agent 调用的 prompt 要写清输入路径、输出文件、完成标准和需要回传的证据；"
    "子 Agent 返回后，父 Agent 要核实点名的文件、配置、脚本或报告确实存在，不能把子 Agent 的文字总结当作交付。\n"
    "\n"
    "默认路径（`run_in_background=false` 或省略）：子 Agent 先在前台运行；"
    "若在前台阻塞预算内完成，直接返回最终输出文本；超出预算时系统返回 `task_id`（`task_type=local_agent`），同一个子 Agent 转入后台继续运行。\n"
    "\n"
    "异步路径（`run_in_background=true`）：立即返回 `agent_id/task_id`（`task_type=local_agent`），子 Agent 从一开始就在后台运行；"
    "每个后台任务都可以用 TaskOutput(task_id=..., task_type=\"local_agent\", offset=N) 增量读取；"
    "子 Agent 完成时，父 Agent 的下一轮会收到 `<task-notification>` XML。\n"
    "\n"
    "Teammate 路径（同时提供 team_name 和 name）：该 Agent 作为 Teammate 加入当前 session 的 team；"
    "`subagent_type` 可以是 builtin 或通用 Agent，也可以是用户明确点名、或确实需要其专属能力的数字员工 `emp-...`。\n"
    "\n"
    "未提供 `team_name` 时，即使存在 active team，也按普通独立子 Agent 运行。";

// The five variants named here are listed again in the enum of send_message_tool_entry(). Change
// both together, or the text will offer a type that the schema refuses.
constexpr std::string_view kSendMessageDescription =
    "向同 session 的另一个 Agent 投递结构化消息。用途：lead 给 teammate 派活、teammate 向 lead 汇报阶段结果、teammate 之间交接产出、广播紧急停止（`to:\"*\"`）。"
    "不用于汇报任务状态（用 `TaskUpdate`）或写文件产物（直接写盘）。`to` 是 agent name，例如 `\"team-lead\"`、`\"researcher\"`，或 `\"*\"` 广播。"
    "`message` 是 5 种 StructuredMessage variant 之一：text / shutdown_request / shutdown_response / plan_approval_request / plan_approval_response。";

// The limit of four teammates and the error for a session that already has a team are stated only
// in this text. The schema carries neither, so they depend on TeamCreateTool.
constexpr std::string_view kTeamCreateDescription =
    "把当前 session 升级为多 Agent Team 模式。何时调用：任务需要 ≥2 个独立 Worker 并行，或者跨 domain 协作。"
    "不该调用：纯聊天、1 步可完成、可以串行的工作。Team 最多 4 个 Teammate；"
    "当前 session 已经是 Team 时返回错误。调用后会注册 team-lead 名字，Teammate 可用 SendMessage(to: \"team-lead\") 寻址。";

// An omitted team_name means the active team, which is why the schema requires nothing. The text
// also fixes an order: dissolve first, then write the summary for the user in the same turn.
constexpr std::string_view kTeamDeleteDescription =
    "解散一个具名 team：取消该 team 内所有 Teammate 的 cancel token、移除 in-memory entry、标记 teams/{team_name}/config.json 为 deleted、清理三元 key 注册表。"
    "省略 team_name 时取当前 active 团队；team 不存在静默 noop。"
    "TeamDelete 标志着团队编排阶段结束，之后不要再单独写一句对解散本身的确认（例如'团队已解散'）。"
    "面向用户的总结或后续说明在 TeamDelete 之后的同一轮里直接写出来，不要为了在解散前说完而把总结和 TeamDelete 挤进同一轮。"
    "不要在没有真实 teammate 回复的情况下调用 TeamDelete，然后改用普通 Agent、Bash、Write 调用继续模拟专家间讨论。";

// Switching has no team to fall back on, so its schema requires team_name, unlike that of
// TeamDelete.
constexpr std::string_view kTeamSwitchDescription =
    "切换当前 conversation 的 active team。Lead 之后的 tool 调用（task / send_message 等）会路由到新 team 的目录。"
    "team 必须已存在（先通过 TeamCreate 创建）。一个 conversation 内同一时刻只有一个 active team，切换不删除老 team。";

// Presents the tool as the second resort after a shutdown_request, which is sent with SendMessage.
// That message type must therefore stay in the SendMessage enum for this advice to work.
constexpr std::string_view kTeammateStopDescription =
    "强制取消一个 Teammate（Lead 紧急工具）。仅在以下情况使用：1) 已经向 Teammate 发了 shutdown_request 但未收到 shutdown_response（或 approve=false 且重试无果）；"
    "2) Teammate 卡死、行为异常；3) TeamDelete 之前的清理。"
    "普通收尾应优先用 shutdown_request 让 Teammate 自己 graceful 退出。"
    "幂等：取消已经退出/不存在的 agent 静默成功。";
// clang-format on

ToolCatalogEntry team_entry(std::string_view name, std::string_view description) {
  auto entry = make_entry(name, description);
  // The five team tools share group 3 through this helper; Agent sets group 2 itself.
  entry.tool_group = 3;
  return entry;
}

}  // namespace

// One schema serves three ways of running, told apart by the input. With just the three required
// fields the agent starts in the foreground, run_in_background=true starts it in the background,
// and team_name together with name makes it a teammate. An active team alone changes nothing, as
// the description says.
ToolCatalogEntry agent_tool_entry() {
  auto entry = make_entry("Agent", kAgentDescription);
  // A sub-agent can be told to write output files, as the description shows, so launching one is
  // declared as a workspace write.
  entry.capabilities = {std::string(kWorkspaceWriteCapability)};
  entry.tool_group = 2;
  // That `name` is required for teammates stands only in the descriptions.
  entry.input_schema = object_schema(
      json{
          {"subagent_type", typed("string",
                                  "Agent 类型名称。必须从工具描述中 `<available_subagent_types>` "
                                  "段列出的清单中精确选择（builtin 如 "
                                  "`general-purpose`、`explore`，或已雇佣的数字员工 ID `emp-…`）。")},
          {"prompt", typed("string", "子 Agent 应执行的完整任务指令。")},
          {"description", typed("string", "3-5 词任务描述，用于日志和 UI 展示。")},
          {"model", typed("string", "为该子 Agent 调用覆盖模型（如 'haiku'）。省略则继承父 Agent 的模型。")},
          {"run_in_background",
           with(typed("boolean",
                      "若为 true，异步运行并立即返回 agent_id；后续用 TaskOutput 增量读 transcript，"
                      "完成时父的下一轮收到 <task-notification>。"),
                "default", false)},
          {"name", typed("string",
                         "Agent 实例名。team_name 非空时必填（Teammate 派活）；异步子 Agent 也可选填以便 "
                         "SendMessage 路由。")},
          {"team_name",
           typed("string",
                 "目标 Team 名称。非空时将此 Agent 作为 Teammate 加入当前 Session 的 Team（Team 必须已通过 "
                 "TeamCreate 创建）。此时 name 为必填。省略时始终按普通独立子 Agent 运行，不会因 active team "
                 "自动加入团队。")}},
      {"prompt", "description", "subagent_type"});
  return entry;
}

ToolCatalogEntry send_message_tool_entry() {
  auto entry = team_entry("SendMessage", kSendMessageDescription);
  // Constrains only the tag, so an unknown type is refused by the schema itself.
  json message_type = with(typed("string"), "enum",
                           strings({"text", "shutdown_request", "shutdown_response", "plan_approval_request",
                                    "plan_approval_response"}));
  json message = typed("object", "StructuredMessage：{type:'text', content:'...'} 等 5 种 variant。");
  message["properties"] = json{{"type", message_type}};
  // Only the type is required. The fields that belong to a variant, such as the content of a text,
  // stand in the description alone, so {"type":"text"} by itself satisfies the schema.
  message["required"] = strings({"type"});
  // The recipient is a name or "*", and a broadcast leaves out the sender. The summary is a
  // preview for the UI, so a message is complete without it.
  entry.input_schema = object_schema(
      json{
          {"to", typed("string", "目标 agent 的 name，或 \"*\" 表示广播到所有 Teammate（不含发送者自己）。")},
          {"message", message},
          {"summary", typed("string", "5-10 字 UI 预览文案（可选）。")}},
      {"to", "message"});
  return entry;
}

ToolCatalogEntry team_create_tool_entry() {
  auto entry = team_entry("TeamCreate", kTeamCreateDescription);
  // Both fields are optional and an empty object is a valid call. The {session8} in the text is a
  // literal part of the description; nothing here fills it in.
  entry.input_schema =
      object_schema(json{{"team_name", typed("string", "Team 显示名，省略则用 team-{session8} 自动生成。")},
                         {"description", typed("string", "Team 目标的一句话描述，便于审计。")}},
                    {});
  return entry;
}

ToolCatalogEntry team_delete_tool_entry() {
  auto entry = team_entry("TeamDelete", kTeamDeleteDescription);
  // Leaving out the name is a normal call, so the required list is empty.
  entry.input_schema = object_schema(
      json{{"team_name", typed("string", "要删除的 team 名称。省略则取当前 active team。")}}, {});
  return entry;
}

ToolCatalogEntry team_switch_tool_entry() {
  auto entry = team_entry("TeamSwitch", kTeamSwitchDescription);
  // The team must exist already; the schema can ask for a name but cannot tell whether it belongs
  // to a team.
  entry.input_schema = object_schema(
      json{{"team_name", typed("string", "目标 team 名称（必须已通过 TeamCreate 创建）。")}}, {"team_name"});
  return entry;
}

ToolCatalogEntry teammate_stop_tool_entry() {
  auto entry = team_entry("TeammateStop", kTeammateStopDescription);
  // Takes the teammate's name, the same kind of address that SendMessage uses, and not a task or
  // agent id. A name nobody bears is no error according to the description.
  entry.input_schema = object_schema(
      json{{"agent_name", typed("string", "目标 Teammate 的 name（如 'researcher'）。")}}, {"agent_name"});
  return entry;
}

namespace {

bool has_all_agent_services(const ToolBuildContext& c) {
  // All four services must be there. make_agent_request_tool() calls through agent_service without
  // a test of its own, so this check has to pass before the factory runs.
  return c.background_tasks && c.execution_service && c.agent_service && c.invocation_service;
}

// The workers it launches sit above the tools: the turn's agent service builds it.
std::shared_ptr<const RuntimeTool> make_agent_request_tool(std::string_view, const ToolBuildContext& c) {
  // The name is ignored because this factory serves one tool. It passes the whole context on, so
  // the agent service can take from it what the tool needs.
  return c.agent_service->make_agent_tool(c);
}

}  // namespace

ToolDescriptor agent_tool_descriptor() {
  // Built per request because the tool comes from a service in the turn's context, whereas the
  // team tools are made without one. Of the descriptors here, only this one sets launches_agents
  // and WorkerAccess::Never. Designated initialisers must follow the order in which the struct
  // declares its fields, so a new one has to go in at its place.
  return {.name = "Agent",
          .catalog_entry = &agent_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 1,
          .request_ready = &has_all_agent_services,
          .make_request_tool = &make_agent_request_tool,
          .launches_agents = true,
          .director_tool = true,
          .workers = WorkerAccess::Never,
          .agents = {.daily_assistant = 10}};
}

ToolDescriptor team_create_tool_descriptor() {
  // Written out in full, as are TeamDelete and SendMessage, because it sets director_tool, which
  // the calls to global_descriptor() below do not pass.
  return {.name = "TeamCreate",
          .catalog_entry = &team_create_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TeamCreateTool>,
          .director_tool = true,
          .agents = {.daily_assistant = 20}};
}

ToolDescriptor team_delete_tool_descriptor() {
  // The only descriptor here with dissolves_team set, in line with its description, which treats
  // the call as the end of team work.
  return {.name = "TeamDelete",
          .catalog_entry = &team_delete_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TeamDeleteTool>,
          .dissolves_team = true,
          .director_tool = true,
          .agents = {.daily_assistant = 21}};
}

ToolDescriptor team_switch_tool_descriptor() {
  // Needs nothing beyond name, entry, maker and agent number, so the short helper is enough;
  // fields such as director_tool are left to it.
  return global_descriptor("TeamSwitch", &team_switch_tool_entry, &make_tool<builtin::team::TeamSwitchTool>,
                           {.daily_assistant = 22});
}

ToolDescriptor teammate_stop_tool_descriptor() {
  // Like TeamSwitch, this does not set director_tool, although the description addresses the lead.
  return global_descriptor("TeammateStop", &teammate_stop_tool_entry, &make_tool<builtin::team::TeammateStopTool>,
                           {.daily_assistant = 23});
}

ToolDescriptor send_message_tool_descriptor() {
  // Here only this tool is opened to workers of a team, which teammates need in order to report to
  // the lead and hand work to each other. The slot is written out although it is 0. Its
  // daily_assistant number 24 ends the run that TeamCreate starts at 20; the agenda tools go on
  // from 25.
  return {.name = "SendMessage",
          .catalog_entry = &send_message_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::SendMessageTool>,
          .director_tool = true,
          .workers = WorkerAccess::Team,
          .worker_team_slot = 0,
          .agents = {.daily_assistant = 24}};
}

}  // namespace tarvo::runtime::tools
