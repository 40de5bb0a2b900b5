// The question tool AskUserQuestion and the web search tool WebSearch.
#include <string_view>

#include "runtime/tools/builtin/network.h"
#include "runtime/tools/builtin/team/ask_user_question.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kWebSearchDescription =
    "搜索互联网获取最新信息";

constexpr std::string_view kAskUserQuestionDescription =
    "向用户提出结构化多选问题，等待用户回答后继续。\n"
    "\n"
    "用途：收集用户偏好、澄清歧义、让用户在多个方案中选择。\n"
    "\n"
    "使用边界：只有用户选择真实阻塞全部后续工作、多个安全且高置信方案都可行但必须由用户定夺，或操作会影响真实账号/数据/权限时才调用。"
    "不要因为某个可选工具搜索无结果、候选低/中置信、单个子任务缺少最佳工具、或一个独立交付项暂时不可做，就把任务停成澄清题；"
    "应记录该项状态并继续其它可执行交付物。\n"
    "\n"
    "每次调用支持 1-4 个问题，每个问题 2-4 个选项。\n"
    "\n"
    "不要在 options 中添加“其他”“其它”“Other”“Other (please specify)”或任何同义的自定义回答选项；"
    "如果现有选项都不合适，用户界面会自己提供自定义输入入口。";
// clang-format on

json bounded_array(std::string_view description, int min_items, int max_items, json items) {
  json array = typed("array", description);
  array["minItems"] = min_items;
  array["maxItems"] = max_items;
  array["items"] = std::move(items);
  return array;
}

}  // namespace

ToolCatalogEntry web_search_tool_entry() {
  auto entry = make_entry("WebSearch", kWebSearchDescription);
  entry.capabilities = {std::string(kNetworkCapability)};
  entry.input_schema =
      object_schema(json{{"query", typed("string", "搜索词")},
                         {"max_results", with(typed("integer", "最多返回结果数，默认 5"), "default", 5)}},
                    {"query"});
  return entry;
}

ToolCatalogEntry ask_user_question_tool_entry() {
  auto entry = make_entry("AskUserQuestion", kAskUserQuestionDescription);
  entry.read_only = 1;
  entry.tool_group = 3;
  json option = object_schema(
      json{{"label", typed("string")}, {"description", typed("string")}, {"preview", typed("string")}},
      {"label", "description"});
  json question = object_schema(
      json{{"question", typed("string")},
           {"header", typed("string")},
           {"options",
            bounded_array("只填写具体、互斥的业务选项；不要添加“其他”“其它”“Other”或要求用户说明的兜底选项。",
                          2, 4, std::move(option))},
           {"multiSelect", with(typed("boolean"), "default", false)}},
      {"question", "header", "options"});
  entry.input_schema = object_schema(
      json{{"questions", bounded_array("要向用户提出的问题列表（1-4 个）", 1, 4, std::move(question))},
           {"answers", typed("object", "用户回答（由系统填入，模型勿填）")},
           {"metadata", typed("object")}},
      {"questions"});
  return entry;
}

namespace {

// It holds the turn's cloud login when there is one.
std::shared_ptr<const RuntimeTool> make_web_search_tool(std::string_view, const ToolBuildContext& c) {
  return std::make_shared<builtin::WebSearchTool>(c.cloud);
}

}  // namespace

ToolDescriptor web_search_tool_descriptor() {
  return {.name = "WebSearch",
          .catalog_entry = &web_search_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 0,
          .make_request_tool = &make_web_search_tool,
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 9, .explore = 3}};
}

ToolDescriptor ask_user_question_tool_descriptor() {
  return {.name = "AskUserQuestion",
          .catalog_entry = &ask_user_question_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<builtin::team::AskUserQuestionTool>,
          .workers = WorkerAccess::Never,
          .agents = {.daily_assistant = 13}};
}

}  // namespace tarvo::runtime::tools
