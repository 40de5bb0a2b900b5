// The memory tools: WriteMemory and SearchMemory.
#include <string_view>

#include "runtime/tools/builtin/memory_tools.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kWriteMemoryDescription =
    "保存一条会跨对话复用的本地记忆。记忆按 workspace 分桶存储，跨对话持久化。\n"
    "\n"
    "适合调用：用户明确要求“记住”，或信息对未来会话具有稳定价值，例如长期偏好、项目约束、稳定环境事实和可复用工作流经验。"
    "保存成功后可以自然确认；保存失败时如实说明未持久化。\n"
    "\n"
    "不要保存：临时任务进度、本轮完成结果、一次性路径、临时 TODO、大段原始数据、容易重新发现的普通事实，以及密码、令牌、API key、会话凭证等敏感信息。"
    "写入前先判断是否已有语义相同的记忆，避免重复保存。\n"
    "\n"
    "类型说明：\n"
    "- user_preference：用户长期偏好、沟通风格、输出格式偏好\n"
    "- project_constraint：项目约束、仓库约定、验证口径\n"
    "- reference_info：外部系统指针、稳定路径、账号/系统名等非密钥索引\n"
    "- feedback：用户对 AI 行为的纠正、确认或禁止事项";

// The limit of five results is stated in this text alone; the schema in search_memory_tool_entry
// has no property for it, so a call cannot ask for more.
constexpr std::string_view kSearchMemoryDescription =
    "在本地记忆库中按关键词搜索相关记忆条目，返回最多 5 条最相关结果。用于回答历史偏好、既有项目约束、过去确认过的做法、长期待办、用户要求“按以前的规则来”或需要核对记忆是否已存在的场景。"
    "搜索结果是线索，不是当前事实证明；涉及文件、代码、路径、权限或外部状态时，仍要回到当前文件或工具结果核实。"
    "没有命中时不要编造记忆。";
// clang-format on

}  // namespace

// The four memory types are listed in kWriteMemoryDescription and again in the enum below, so a
// new type has to be added to both. All four properties are required: a memory cannot be sent
// without its type or without the one-line description that later relevance is judged by.
ToolCatalogEntry write_memory_tool_entry() {
  auto entry = make_entry("WriteMemory", kWriteMemoryDescription);
  entry.tool_group = 3;
  entry.input_schema = object_schema(
      json{
          {"name", typed("string",
                         "记忆条目名称，简短唯一，用于索引；优先包含主题和适用范围，不要写成“用户说了什么”")},
          {"memory_type",
           with(typed("string",
                      "记忆类型；用户输出偏好用 user_preference，仓库/评测/工具约束用 project_constraint，"
                      "行为纠正用 feedback"),
                "enum", strings({"user_preference", "project_constraint", "reference_info", "feedback"}))},
          {"description", typed("string", "一句话描述，用于未来相关性判断；写清触发场景")},
          {"content",
           typed("string",
                 "记忆正文；包含规则本体、适用范围、如何应用。不得包含明文密码、令牌、cookie、私钥或"
                 "大段原始数据")}},
      {"name", "memory_type", "description", "content"});
  return entry;
}

// Unlike WriteMemory this entry is marked read_only; the two share the same tool_group.
ToolCatalogEntry search_memory_tool_entry() {
  auto entry = make_entry("SearchMemory", kSearchMemoryDescription);
  entry.read_only = 1;
  entry.tool_group = 3;
  entry.input_schema = object_schema(
      json{{"query",
            typed("string",
                  "搜索关键词或问题描述；包含用户偏好/项目名/工具名/约束关键词，避免只写“记忆”这类泛词")}},
      {"query"});
  return entry;
}

namespace {

// Each holds the signed-in user's root and the turn's workspace.
std::shared_ptr<const RuntimeTool> make_write_memory_tool(std::string_view, const ToolBuildContext& c) {
  // Built from the context of the request because the user root and workspace differ between
  // requests; one shared object would mix the memories of different users. The unnamed first
  // parameter is not used.
  return std::make_shared<builtin::WriteMemoryTool>(context_user_root(c), c.workspace_root);
}

std::shared_ptr<const RuntimeTool> make_search_memory_tool(std::string_view, const ToolBuildContext& c) {
  return std::make_shared<builtin::SearchMemoryTool>(context_user_root(c), c.workspace_root);
}

}  // namespace

// Where the file tools give a make_global_tool that is shared, the memory tools hand over a
// factory taking a ToolBuildContext. Only the address of the entry function is passed, so the
// schema is not built here.
ToolDescriptor write_memory_tool_descriptor() {
  return request_scoped_descriptor("WriteMemory", &write_memory_tool_entry, 2, nullptr,
                                   &make_write_memory_tool, {.daily_assistant = 7});
}

ToolDescriptor search_memory_tool_descriptor() {
  return request_scoped_descriptor("SearchMemory", &search_memory_tool_entry, 3, nullptr,
                                   &make_search_memory_tool, {.daily_assistant = 8});
}

}  // namespace tarvo::runtime::tools
