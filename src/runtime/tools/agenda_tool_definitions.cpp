// The agenda tools a digital employee uses on its own agenda. The names in the schemas are those of the
// agenda records the input is read into (the recurrence rule and the item status).
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "runtime/agenda/agenda_store.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kCreateAgendaItemDescription =
    "【自用】为你（当前数字员工）自己创建一条到点自动触发的日程：一次性或循环（每天/每周/每月/每年），到点会以你（同一个 persona）的身份自动执行内置 prompt。\n"
    "\n"
    "使用场景：用户要求提醒、定时、每天/每周/每月执行、cron 式后台跟进，或到点发送/检查/总结。"
    "start_at 必须是绝对 RFC3339/ISO date-time，例如 2026-05-07T01:00:00Z 或 2026-05-07T09:00:00+08:00；"
    "不要把“明早”“三小时后”“每天 9 点”或空字符串直接传给 start_at。"
    "相对时间或周期时间要先结合当前日期和 timezone 换算成下一次未来触发时间，再调用本工具。"
    "循环任务用 rule 表达频率，不要为同一循环拆成大量一次性日程。\n"
    "\n"
    "本工具 schema 没有 channel、target_user、target_session 等字段；"
    "用户要求这类目标时，把它们明确写进 title 或 prompt。创建后如果任务需要可验证的结果，调用 list_agenda_items 确认日程确实存在，且标题/prompt/start_at/rule 正确。";

// Speaks of the employee's own agenda only; the schema has no property for choosing another owner.
constexpr std::string_view kListAgendaItemsDescription =
    "【自用】列出你（当前数字员工）自己的日程清单——你给自己设的循环任务、定时提醒。";

// The four things named here are the title, prompt, rule and status of the update schema. The
// start time is in neither, so keep text and schema in step when adding a field.
constexpr std::string_view kUpdateAgendaItemDescription =
    "【自用】修改你自己创建的日程（标题/触发内容/频率/启用状态）。";

// Promises a soft delete that the UI can undo. Nothing in the entry enforces that; the agenda tool
// has to keep the promise.
constexpr std::string_view kCancelAgendaItemDescription =
    "【自用】取消你自己创建的日程（软删除，可在 UI 恢复）。";

// Speaks of one occurrence of a repeating item, which is why the schema asks for a time beside the
// id.
constexpr std::string_view kSkipOccurrenceDescription =
    "【自用】跳过你自己循环日程的某一次触发。";

constexpr std::string_view kListAgendaOccurrencesDescription =
    "【自用】查看你自己日程过往的执行历史（成功/失败记录）。";
// clang-format on

json date_time() { return with(typed("string"), "format", "date-time"); }

// One alternative of the end condition, tagged by `kind`; the tag has no "type" of its own.
json end_condition(std::string_view kind, json more_properties,
                   std::initializer_list<std::string_view> required) {
  json properties = std::move(more_properties);
  // Set last, so the tag wins over a "kind" among the passed properties. For "count" the result
  // has the properties n and kind, with kind fixed to "count".
  properties["kind"] = json{{"const", std::string(kind)}};
  return object_schema(std::move(properties), required);
}

}  // namespace

ToolCatalogEntry create_agenda_item_tool_entry() {
  auto entry = make_entry("create_agenda_item", kCreateAgendaItemDescription);
  // oneOf accepts a value only if exactly one alternative matches. Each one requires "kind" and
  // the three constants differ, so two can never match together. {"kind":"count","n":3} fits the
  // second alone; {"kind":"count"} fits none, because n is required there.
  json end_conditions = json::array({end_condition("never", json::object(), {"kind"}),
                                     end_condition("count", json{{"n", typed("integer")}}, {"kind", "n"}),
                                     end_condition("until", json{{"at", date_time()}}, {"kind", "at"})});
  // All three parts are required, so even an endless rule states its end:
  // {"freq":"weekly","interval":1,"endCondition":{"kind":"never"}}. The minimum of 1 rules out an
  // interval of 0, which would never move on to a later date.
  json rule = object_schema(
      json{{"freq", with(typed("string"), "enum", strings({"daily", "weekly", "monthly", "yearly"}))},
           {"interval", with(typed("integer"), "minimum", 1)},
           {"endCondition", json{{"oneOf", std::move(end_conditions)}}}},
      {"freq", "interval", "endCondition"});
  // Added afterwards because object_schema() is given only properties and required names. The text
  // agrees with the entry below, where "rule" is not required and a one-off item leaves it out.
  rule["description"] = "循环规则；只有用户要求每天/每周/每月/每年等重复触发时填写。一次性提醒不要填 rule";
  // The two sample times for start_at are the same instant, 01:00 UTC being 09:00 at +08:00. A
  // JSON Schema default only informs the caller and fills nothing in, so the code that reads the
  // input must supply the timezone when it is absent.
  entry.input_schema = object_schema(
      json{
          {"title", typed("string", "日程标题；可包含用户指定的 channel/target/session 等目标信息")},
          {"prompt",
           typed("string",
                 "到点要执行的内容；写清触发时要做什么、目标对象、输出或通知方式，不要只写短占位词")},
          {"start_at", with(typed("string",
                                  "绝对 RFC3339/ISO 时间，例如 2026-05-07T01:00:00Z 或 "
                                  "2026-05-07T09:00:00+08:00；必须是未来触发点"),
                            "format", "date-time")},
          {"timezone", with(typed("string", "用于解释用户自然语言时间和展示的 IANA 时区，默认 Asia/Shanghai"),
                            "default", "Asia/Shanghai")},
          {"rule", std::move(rule)}},
      {"title", "prompt", "start_at"});
  return entry;
}

ToolCatalogEntry list_agenda_items_tool_entry() {
  auto entry = make_entry("list_agenda_items", kListAgendaItemsDescription);
  // Among the six entries, only the two listing tools set this flag.
  entry.read_only = 1;
  // The filter knows all five states, though update_agenda_item can set only active and paused;
  // the other three can be searched for but not chosen there.
  json status =
      with(typed("string"), "enum", strings({"active", "paused", "completed", "orphaned", "cancelled"}));
  // Nothing is required, so an empty object is a valid call. The 50 is again only a hint in the
  // schema.
  entry.input_schema = object_schema(json{{"status_in", with(typed("array"), "items", std::move(status))},
                                          {"limit", with(typed("integer"), "default", 50)}},
                                     {});
  return entry;
}

ToolCatalogEntry update_agenda_item_tool_entry() {
  // Only the id is required, so a call can name just the fields it changes. Status stops at active
  // and paused because cancelling has a tool of its own.
  auto entry = make_entry("update_agenda_item", kUpdateAgendaItemDescription);
  // The rule's checks stand only in create_agenda_item: here any JSON value passes.
  entry.input_schema =
      object_schema(json{{"id", typed("string")},
                         {"title", typed("string")},
                         {"prompt", typed("string")},
                         {"rule", json::object()},
                         {"status", with(typed("string"), "enum", strings({"active", "paused"}))}},
                    {"id"});
  return entry;
}

ToolCatalogEntry cancel_agenda_item_tool_entry() {
  auto entry = make_entry("cancel_agenda_item", kCancelAgendaItemDescription);
  // The only one of the six entries that sets this flag, even though its text calls the cancel a
  // soft delete.
  entry.destructive = 1;
  entry.input_schema = object_schema(json{{"id", typed("string")}}, {"id"});
  return entry;
}

ToolCatalogEntry skip_occurrence_tool_entry() {
  auto entry = make_entry("skip_occurrence", kSkipOccurrenceDescription);
  // Both are required: the id names the whole series, and only the time picks out the occurrence
  // to skip.
  entry.input_schema = object_schema(json{{"id", typed("string")}, {"at", date_time()}}, {"id", "at"});
  return entry;
}

ToolCatalogEntry list_agenda_occurrences_tool_entry() {
  auto entry = make_entry("list_agenda_occurrences", kListAgendaOccurrencesDescription);
  entry.read_only = 1;
  // The key is agenda_item_id here but id in the update, cancel and skip tools. Each schema must
  // use the key that its tool reads.
  entry.input_schema = object_schema(
      json{{"agenda_item_id", typed("string")}, {"limit", with(typed("integer"), "default", 20)}},
      {"agenda_item_id"});
  return entry;
}

namespace {

// Without a signed-in user there is no agenda folder; a relative "agenda" would land in the working
// folder.
bool agenda_ready(const ToolBuildContext& c) { return c.agenda_text && !context_user_root(c).empty(); }

// The one factory of the six: each tool gets a binding and a store value of its own, and the store values
// of one root share its lock.
std::shared_ptr<const RuntimeTool> make_agenda_request_tool(std::string_view name,
                                                            const ToolBuildContext& c) {
  // A descriptor that points here under any other name ends the process.
  (void)builtin::agenda::agenda_tool_kind(name);
  // Read again although agenda_ready() has looked at it, because the user may have signed out in
  // between. An empty root must not reach agenda_store_at(), or the store would lie in the working
  // folder.
  const std::filesystem::path user_root = context_user_root(c);
  if (user_root.empty()) return nullptr;  // signed out since
  auto store = std::make_shared<const agenda::AgendaStore>(agenda::agenda_store_at(user_root));
  // Dereferences agenda_text without a test, so agenda_ready() must have passed for this context
  // before the factory runs.
  auto binding = std::make_shared<const builtin::agenda::AgendaToolBinding>(
      builtin::agenda::AgendaToolBinding{*c.agenda_text, std::move(store)});
  // The name alone decides which of the six tools comes out, since they all share this factory.
  return builtin::agenda::make_agenda_tool(name, std::move(binding));
}

}  // namespace

ToolDescriptor create_agenda_item_tool_descriptor() {
  // The name must match the one in the entry function and be one that agenda_tool_kind() knows.
  // Over the six descriptors the third argument runs from 8 to 13 and the daily_assistant number
  // from 25 to 30, with no repeats; keep both unique when adding a tool.
  return request_scoped_descriptor("create_agenda_item", &create_agenda_item_tool_entry, 8, &agenda_ready,
                                   &make_agenda_request_tool, {.daily_assistant = 25});
}

ToolDescriptor list_agenda_items_tool_descriptor() {
  return request_scoped_descriptor("list_agenda_items", &list_agenda_items_tool_entry, 9, &agenda_ready,
                                   &make_agenda_request_tool, {.daily_assistant = 26});
}

ToolDescriptor update_agenda_item_tool_descriptor() {
  return request_scoped_descriptor("update_agenda_item", &update_agenda_item_tool_entry, 10, &agenda_ready,
                                   &make_agenda_request_tool, {.daily_assistant = 27});
}

ToolDescriptor cancel_agenda_item_tool_descriptor() {
  return request_scoped_descriptor("cancel_agenda_item", &cancel_agenda_item_tool_entry, 11, &agenda_ready,
                                   &make_agenda_request_tool, {.daily_assistant = 28});
}

ToolDescriptor skip_occurrence_tool_descriptor() {
  return request_scoped_descriptor("skip_occurrence", &skip_occurrence_tool_entry, 12, &agenda_ready,
                                   &make_agenda_request_tool, {.daily_assistant = 29});
}

ToolDescriptor list_agenda_occurrences_tool_descriptor() {
  // Last of both number runs, so a seventh agenda tool would go on from 13 and 30.
  return request_scoped_descriptor("list_agenda_occurrences", &list_agenda_occurrences_tool_entry, 13,
                                   &agenda_ready, &make_agenda_request_tool, {.daily_assistant = 30});
}

}  // namespace tarvo::runtime::tools
