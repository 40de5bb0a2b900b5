// The task list tools: TaskCreate, TaskUpdate, TaskList, TaskGet and TaskClaim.
#include <string_view>

#include "runtime/tools/builtin/team/task_tools.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kTaskCreateDescription =
    "创建一条持久化任务，用于当前 session/agent 工作清单。适合多步骤、工具密集、跨轮、团队协作、后台任务，或多个交付物容易遗漏的工作；"
    "纯聊天、快速事实问答、单步读取和一次性小修通常无需任务。用户已点名一个明确的输出文件且可马上读取、计算或写入时，先用 `Read`、`Bash`、`PowerShell`、`Write` 或 `Edit` 推进真实产物，不要把 TaskCreate 当作开场动作。"
    "用户要求“不要创建其它文件/目录”或“只输出这些文件”，或工作区会被严格评分时，除非用户明确要求可见任务管理，持久化任务工具不额外创建任务记录，改用内部清单。"
    "任务清单只用于推进工作，不能替代用户要求的任何文件、配置、脚本、报告或数据产物。\n"
    "\n"
    "边界：TaskCreate 创建的是工作清单项，不是产品实体。不要用它假装已创建或配置了 Agent、数字员工、persona、日程、提醒、技能、连接器、业务对象或配置文件；"
    "“创建一个任务去配置 Agent”不等于用户要求的持久化 Agent 配置。没有专门的创建或注册工具时，用 Write 或 Edit 写出命名明确的配置产物或阻塞记录，或对真正可执行的部分使用 agenda/skill 等专门工具。";

// The rule that completed needs a real, verified result is stated here and again, more briefly, in
// the status property of the input schema below. Change the two together, or the model reads two
// different rules for one value.
constexpr std::string_view kTaskUpdateDescription =
    "更新、删除或设置任务依赖、owner、status、metadata。只有在对应文件、工具调用、配置、测试、计算或阻塞记录真实完成后，才能把任务标为 completed；"
    "读过、开始写、正在分析、等待服务或需要继续都不能标 completed。对调度、排产、资源分配、权限分配、schema 输出或硬约束任务，completed 需要最终文件字段级断言通过，不能只凭文件存在、数量、目录列举或浅层解析。";

// Adjacent literals are joined with nothing between them, so a line break in the text exists only
// where it is written as \n.
constexpr std::string_view kTaskListDescription =
    "列出当前 task list 的所有任务及阻塞状态。最终回复前用它或内部清单对照原始请求，确认最后状态落到验证、交付或明确阻塞，而不是停在继续阅读/继续分析。";

constexpr std::string_view kTaskGetDescription =
    "按 taskId 获取单条任务的完整记录（含 metadata / blocks / blockedBy）。";

// The text treats None and "*" alike as unowned. Any other owner means the claim is refused.
constexpr std::string_view kTaskClaimDescription =
    "认领 owner 为 None 或 \"*\" 的任务，将 owner 设置为当前 agent。"
    "已被他人认领时拒绝。";
// clang-format on

ToolCatalogEntry task_entry(std::string_view name, std::string_view description) {
  // Both strings come from the caller, so a tool's text and its name meet only here. The group is
  // then set over whatever make_entry chose, which keeps the task tools together in the support
  // group.
  auto entry = make_entry(name, description);
  entry.tool_group = 3;
  return entry;
}

// The item type is nested in the array's own schema, so each element of addBlocks and addBlockedBy
// is declared as a string.
json string_array() { return with(typed("array"), "items", typed("string")); }

}  // namespace

ToolCatalogEntry task_create_tool_entry() {
  auto entry = task_entry("TaskCreate", kTaskCreateDescription);
  // The trailing list names the required properties. A call without activeForm or metadata still
  // fits the schema, one without a description does not.
  entry.input_schema = object_schema(
      json{{"subject", typed("string", "任务短标题，写完成条件而不是微小读取动作；保持 2-6 个粗粒度任务")},
           {"description",
            typed("string",
                  "任务详细说明，应包含交付物、完成标准或验证方式；非平凡任务最后一项应是验证/交付检查")},
           {"activeForm", typed("string", "进行中展示文案，如 Running tests")},
           {"metadata", typed("object", "可选元数据")}},
      {"subject", "description"});
  return entry;
}

ToolCatalogEntry task_update_tool_entry() {
  auto entry = task_entry("TaskUpdate", kTaskUpdateDescription);
  // Only taskId is required, so a call can carry just the fields it changes, such as taskId with
  // status in_progress. Deletion is one of the status values, which is why the set has no separate
  // delete tool. The dependency fields are named as additions and the schema offers no matching
  // field for removing one.
  entry.input_schema = object_schema(
      json{{"taskId", typed("string", "任务 ID")},
           {"subject", typed("string", "新的任务标题")},
           {"description", typed("string", "新的任务描述")},
           {"activeForm", typed("string", "进行中展示文案")},
           {"status", with(typed("string",
                                 "completed 只用于真实生成/执行/验证成功，或阻塞原因已写入最终产物的任务；"
                                 "硬约束/调度/资源/schema 任务必须完成最终文件字段级断言后才能标 completed"),
                           "enum", strings({"pending", "in_progress", "completed", "deleted"}))},
           {"owner", typed("string", "任务 owner agent/name")},
           {"addBlocks", string_array()},
           {"addBlockedBy", string_array()},
           {"metadata", typed("object", "metadata merge；value=null 表示删除 key")}},
      {"taskId"});
  return entry;
}

ToolCatalogEntry task_list_tool_entry() {
  auto entry = task_entry("TaskList", kTaskListDescription);
  entry.read_only = 1;
  // An explicit empty object is needed for a tool without arguments, because a default-constructed
  // json value is null and would not be a valid properties map.
  entry.input_schema = object_schema(json::object(), {});
  return entry;
}

ToolCatalogEntry task_get_tool_entry() {
  auto entry = task_entry("TaskGet", kTaskGetDescription);
  entry.read_only = 1;
  // The id is the sole argument and is required, since the tool answers one record and has no
  // default task to fall back on.
  entry.input_schema = object_schema(json{{"taskId", typed("string")}}, {"taskId"});
  return entry;
}

ToolCatalogEntry task_claim_tool_entry() {
  auto entry = task_entry("TaskClaim", kTaskClaimDescription);
  // There is no owner argument: by the tool's description the owner becomes the current agent, so
  // a caller cannot name another one here.
  entry.input_schema = object_schema(json{{"taskId", typed("string", "要认领的任务 ID")}}, {"taskId"});
  return entry;
}

ToolDescriptor task_create_tool_descriptor() {
  // The entry function is passed by address and runs only when the catalog is built. The
  // daily_assistant numbers run from 14 to 18 across the five task tools, so a tool added between
  // them means renumbering those that follow.
  return global_descriptor("TaskCreate", &task_create_tool_entry, &make_tool<builtin::team::TaskCreateTool>,
                           {.daily_assistant = 14});
}

ToolDescriptor task_update_tool_descriptor() {
  // Unlike TaskCreate, this and the next three descriptors are filled in field by field, because
  // they also set Team worker access and a slot. The slots follow their own order: TaskList 1,
  // TaskGet 2, TaskUpdate 3, TaskClaim 4.
  return {.name = "TaskUpdate",
          .catalog_entry = &task_update_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TaskUpdateTool>,
          .workers = WorkerAccess::Team,
          .worker_team_slot = 3,
          .agents = {.daily_assistant = 15}};
}

ToolDescriptor task_list_tool_descriptor() {
  return {.name = "TaskList",
          .catalog_entry = &task_list_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TaskListTool>,
          .workers = WorkerAccess::Team,
          .worker_team_slot = 1,
          .agents = {.daily_assistant = 16}};
}

ToolDescriptor task_get_tool_descriptor() {
  return {.name = "TaskGet",
          .catalog_entry = &task_get_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TaskGetTool>,
          .workers = WorkerAccess::Team,
          .worker_team_slot = 2,
          .agents = {.daily_assistant = 17}};
}

ToolDescriptor task_claim_tool_descriptor() {
  // The name is written here and in the entry function. The catalog takes its key from the entry,
  // so the two spellings must match exactly.
  return {.name = "TaskClaim",
          .catalog_entry = &task_claim_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::TaskClaimTool>,
          .workers = WorkerAccess::Team,
          .worker_team_slot = 4,
          .agents = {.daily_assistant = 18}};
}

}  // namespace tarvo::runtime::tools
