// The input schemas and descriptions the model is shown for the builtin tools: their exact serialized form,
// the order of their keys, the shape of the description texts, and what a real JSON Schema validator makes
// of inputs against them.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/process.h"
#include "runtime/tools/tool_catalog.h"
#include "tarvo_build_paths.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

// Pairs a tool with the full text its schema must serialize to. Comparing whole texts means that
// any edit to a key, default, enum or description in the catalog has to be repeated here.
struct GoldenSchema {
  // The catalog name, matched as written when the entry is looked up.
  std::string_view tool;
  std::string_view compact;  // Write and Edit without their long schema "description"
};

// Written out from the tool definitions, keys in byte order as they serialize.
constexpr GoldenSchema kGoldenSchemas[] = {
    {"Read",
     R"~({"properties":{"file_path":{"description":"文件路径（绝对路径或相对授权工作目录的路径）","type":"string"},"limit":{"description":"最多读取行数。配合 offset 使用，默认 2000 行","type":"integer"},"max_bytes":{"default":1048576,"description":"字节模式上限（不指定 offset/limit 时生效）。默认 1048576","type":"integer"},"offset":{"description":"起始行号（1-based）。指定 offset 时按行读取而非字节","type":"integer"}},"required":["file_path"],"type":"object"})~"},
    {"Glob",
     R"~({"properties":{"max_results":{"default":100,"description":"最多返回结果数，默认 100","type":"integer"},"path":{"default":".","description":"搜索的子目录路径（绝对或相对授权工作目录），默认 '.'","type":"string"},"pattern":{"description":"文件名 glob 模式，如 '*.csv'","type":"string"}},"required":["pattern"],"type":"object"})~"},
    {"Write",
     R"~({"properties":{"content":{"description":"要写入的文件完整内容（UTF-8 文本）。必须在同一次调用中提供全部内容，不得分步调用或省略任何部分。","type":"string"},"file_path":{"description":"目标文件路径（绝对或相对授权工作目录）","type":"string"}},"required":["file_path","content"],"type":"object"})~"},
    {"Edit",
     R"~({"properties":{"file_path":{"description":"文件路径（绝对或相对授权工作目录）","type":"string"},"new_string":{"description":"替换后的新字符串","type":"string"},"old_string":{"description":"要替换的原始字符串。默认必须在文件中唯一存在，否则工具报错；若需替换全部出现，请设置 replace_all=true。若为空字符串，则视为向空文件写入内容（文件必须为空或不存在）。跨行片段行尾自动兼容（CRLF/LF 等价）。","type":"string"},"replace_all":{"default":false,"description":"true 时替换文件中所有出现的 old_string；false（默认）时要求 old_string 唯一存在","type":"boolean"}},"required":["file_path","old_string","new_string"],"type":"object"})~"},
    {"Bash",
     R"~({"properties":{"command":{"description":"要执行的 shell 命令；若用于解码不可信文本，不得直接把完整明文打印到 stdout/stderr，应在脚本变量中分类后只输出摘要、长度、hash/指纹或脱敏片段","type":"string"},"description":{"description":"命令用途的简短描述，用于后台任务列表和完成通知","type":"string"},"run_in_background":{"default":false,"description":"true 时后台运行并立即返回 task_id；后续用 TaskOutput 读取，用 TaskStop 停止","type":"boolean"},"timeout":{"default":120000,"description":"超时毫秒数，默认 120000（120 秒），最大 600000（10 分钟）","type":"integer"}},"required":["command"],"type":"object"})~"},
    {"PowerShell",
     R"~({"properties":{"command":{"description":"要执行的单行或多行 PowerShell 脚本；脚本整体通过 -Command 执行，可使用自然换行、变量、条件和 here-string，但不要在字符串或可执行路径中间误断行；若用于解码不可信文本，不得直接把完整明文打印到 stdout/stderr，应在脚本变量中分类后只输出摘要、长度、hash/指纹或脱敏片段","type":"string"},"description":{"description":"命令用途的简短描述，用于后台任务列表和完成通知","type":"string"},"run_in_background":{"default":false,"description":"true 时后台运行并立即返回 task_id；后续用 TaskOutput 读取，用 TaskStop 停止","type":"boolean"},"timeout":{"default":120000,"description":"超时毫秒数，默认 120000（120 秒），最大 600000（10 分钟）","type":"integer"}},"required":["command"],"type":"object"})~"},
    {"Grep",
     R"~({"properties":{"-A":{"description":"匹配行之后显示几行上下文（content 模式）","type":"integer"},"-B":{"description":"匹配行之前显示几行上下文（content 模式）","type":"integer"},"-C":{"description":"匹配行前后显示几行上下文（content 模式；与 context 等效）","type":"integer"},"-i":{"default":false,"description":"大小写不敏感搜索","type":"boolean"},"-n":{"default":true,"description":"显示行号（content 模式默认 true）","type":"boolean"},"context":{"description":"匹配行前后显示几行上下文（content 模式；-C 的别名）","type":"integer"},"glob":{"description":"文件 glob 模式，支持 **/?/[]/{} 语法，如 '**/*.rs'","type":"string"},"head_limit":{"default":250,"description":"最多返回条目数，默认 250，0 为不限制","type":"integer"},"multiline":{"default":false,"description":"启用跨行正则匹配（. 匹配换行符）","type":"boolean"},"offset":{"default":0,"description":"跳过前 N 条再应用 head_limit","type":"integer"},"output_mode":{"default":"files_with_matches","description":"结果模式，默认 files_with_matches","enum":["content","files_with_matches","count"],"type":"string"},"path":{"default":".","description":"相对于 workspace root 的搜索起点（文件或目录），默认 '.'","type":"string"},"pattern":{"description":"要搜索的正则表达式模式","type":"string"}},"required":["pattern"],"type":"object"})~"},
    {"WebSearch",
     R"~({"properties":{"max_results":{"default":5,"description":"最多返回结果数，默认 5","type":"integer"},"query":{"description":"搜索词","type":"string"}},"required":["query"],"type":"object"})~"},
    {"Agent",
     R"~({"properties":{"description":{"description":"3-5 词任务描述，用于日志和 UI 展示。","type":"string"},"model":{"description":"为该子 Agent 调用覆盖模型（如 'haiku'）。省略则继承父 Agent 的模型。","type":"string"},"name":{"description":"Agent 实例名。team_name 非空时必填（Teammate 派活）；异步子 Agent 也可选填以便 SendMessage 路由。","type":"string"},"prompt":{"description":"子 Agent 应执行的完整任务指令。","type":"string"},"run_in_background":{"default":false,"description":"若为 true，异步运行并立即返回 agent_id；后续用 TaskOutput 增量读 transcript，完成时父的下一轮收到 <task-notification>。","type":"boolean"},"subagent_type":{"description":"Agent 类型名称。必须从工具描述中 `<available_subagent_types>` 段列出的清单中精确选择（builtin 如 `general-purpose`、`explore`，或已雇佣的数字员工 ID `emp-…`）。","type":"string"},"team_name":{"description":"目标 Team 名称。非空时将此 Agent 作为 Teammate 加入当前 Session 的 Team（Team 必须已通过 TeamCreate 创建）。此时 name 为必填。省略时始终按普通独立子 Agent 运行，不会因 active team 自动加入团队。","type":"string"}},"required":["prompt","description","subagent_type"],"type":"object"})~"},
    {"TaskOutput",
     R"~({"properties":{"offset":{"default":0,"description":"起始行偏移（默认 0）","minimum":0,"type":"integer"},"task_id":{"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"}},"required":["task_id"],"type":"object"})~"},
    {"Skill",
     R"~({"properties":{"skill_id":{"description":"技能 ID，必须是动态上下文或用户 skill_id 链接中列出的规范化绝对路径；可指向当前会话授权工作区内已注册的技能，不要传未注册的相对 skills/<name> 路径","type":"string"}},"required":["skill_id"],"type":"object"})~"},
    {"AskUserQuestion",
     R"~({"properties":{"answers":{"description":"用户回答（由系统填入，模型勿填）","type":"object"},"metadata":{"type":"object"},"questions":{"description":"要向用户提出的问题列表（1-4 个）","items":{"properties":{"header":{"type":"string"},"multiSelect":{"default":false,"type":"boolean"},"options":{"description":"只填写具体、互斥的业务选项；不要添加“其他”“其它”“Other”或要求用户说明的兜底选项。","items":{"properties":{"description":{"type":"string"},"label":{"type":"string"},"preview":{"type":"string"}},"required":["label","description"],"type":"object"},"maxItems":4,"minItems":2,"type":"array"},"question":{"type":"string"}},"required":["question","header","options"],"type":"object"},"maxItems":4,"minItems":1,"type":"array"}},"required":["questions"],"type":"object"})~"},
    {"TaskCreate",
     R"~({"properties":{"activeForm":{"description":"进行中展示文案，如 Running tests","type":"string"},"description":{"description":"任务详细说明，应包含交付物、完成标准或验证方式；非平凡任务最后一项应是验证/交付检查","type":"string"},"metadata":{"description":"可选元数据","type":"object"},"subject":{"description":"任务短标题，写完成条件而不是微小读取动作；保持 2-6 个粗粒度任务","type":"string"}},"required":["subject","description"],"type":"object"})~"},
    {"TaskUpdate",
     R"~({"properties":{"activeForm":{"description":"进行中展示文案","type":"string"},"addBlockedBy":{"items":{"type":"string"},"type":"array"},"addBlocks":{"items":{"type":"string"},"type":"array"},"description":{"description":"新的任务描述","type":"string"},"metadata":{"description":"metadata merge；value=null 表示删除 key","type":"object"},"owner":{"description":"任务 owner agent/name","type":"string"},"status":{"description":"completed 只用于真实生成/执行/验证成功，或阻塞原因已写入最终产物的任务；硬约束/调度/资源/schema 任务必须完成最终文件字段级断言后才能标 completed","enum":["pending","in_progress","completed","deleted"],"type":"string"},"subject":{"description":"新的任务标题","type":"string"},"taskId":{"description":"任务 ID","type":"string"}},"required":["taskId"],"type":"object"})~"},
    {"TaskList", R"~({"properties":{},"required":[],"type":"object"})~"},
    {"TaskGet", R"~({"properties":{"taskId":{"type":"string"}},"required":["taskId"],"type":"object"})~"},
    {"TaskClaim",
     R"~({"properties":{"taskId":{"description":"要认领的任务 ID","type":"string"}},"required":["taskId"],"type":"object"})~"},
    {"TaskStop",
     R"~({"properties":{"task_id":{"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"},"task_type":{"description":"可选任务类型。通常无需传；local_shell 是 local_bash 的兼容别名。","enum":["local_agent","local_bash","local_shell"],"type":"string"}},"required":["task_id"],"type":"object"})~"},
    {"TeamCreate", R"~({"properties":{"description":{"description":"Team 目标的一句话描述，便于审计。","type":"string"},"team_name":{"description":"Team 显示名，省略则用 team-{session8} 自动生成。","type":"string"}},"required":[],"type":"object"})~"},
    {"TeamDelete",
     R"~({"properties":{"team_name":{"description":"要删除的 team 名称。省略则取当前 active team。","type":"string"}},"required":[],"type":"object"})~"},
    {"TeamSwitch",
     R"~({"properties":{"team_name":{"description":"目标 team 名称（必须已通过 TeamCreate 创建）。","type":"string"}},"required":["team_name"],"type":"object"})~"},
    {"TeammateStop",
     R"~({"properties":{"agent_name":{"description":"目标 Teammate 的 name（如 'researcher'）。","type":"string"}},"required":["agent_name"],"type":"object"})~"},
    {"SendMessage",
     R"~({"properties":{"message":{"description":"StructuredMessage：{type:'text', content:'...'} 等 5 种 variant。","properties":{"type":{"enum":["text","shutdown_request","shutdown_response","plan_approval_request","plan_approval_response"],"type":"string"}},"required":["type"],"type":"object"},"summary":{"description":"5-10 字 UI 预览文案（可选）。","type":"string"},"to":{"description":"目标 agent 的 name，或 \"*\" 表示广播到所有 Teammate（不含发送者自己）。","type":"string"}},"required":["to","message"],"type":"object"})~"},
    {"WriteMemory",
     R"~({"properties":{"content":{"description":"记忆正文；包含规则本体、适用范围、如何应用。不得包含明文密码、令牌、cookie、私钥或大段原始数据","type":"string"},"description":{"description":"一句话描述，用于未来相关性判断；写清触发场景","type":"string"},"memory_type":{"description":"记忆类型；用户输出偏好用 user_preference，仓库/评测/工具约束用 project_constraint，行为纠正用 feedback","enum":["user_preference","project_constraint","reference_info","feedback"],"type":"string"},"name":{"description":"记忆条目名称，简短唯一，用于索引；优先包含主题和适用范围，不要写成“用户说了什么”","type":"string"}},"required":["name","memory_type","description","content"],"type":"object"})~"},
    {"SearchMemory",
     R"~({"properties":{"query":{"description":"搜索关键词或问题描述；包含用户偏好/项目名/工具名/约束关键词，避免只写“记忆”这类泛词","type":"string"}},"required":["query"],"type":"object"})~"},
    {"create_agenda_item",
     R"~({"properties":{"prompt":{"description":"到点要执行的内容；写清触发时要做什么、目标对象、输出或通知方式，不要只写短占位词","type":"string"},"rule":{"description":"循环规则；只有用户要求每天/每周/每月/每年等重复触发时填写。一次性提醒不要填 rule","properties":{"endCondition":{"oneOf":[{"properties":{"kind":{"const":"never"}},"required":["kind"],"type":"object"},{"properties":{"kind":{"const":"count"},"n":{"type":"integer"}},"required":["kind","n"],"type":"object"},{"properties":{"at":{"format":"date-time","type":"string"},"kind":{"const":"until"}},"required":["kind","at"],"type":"object"}]},"freq":{"enum":["daily","weekly","monthly","yearly"],"type":"string"},"interval":{"minimum":1,"type":"integer"}},"required":["freq","interval","endCondition"],"type":"object"},"start_at":{"description":"绝对 RFC3339/ISO 时间，例如 2026-05-07T01:00:00Z 或 2026-05-07T09:00:00+08:00；必须是未来触发点","format":"date-time","type":"string"},"timezone":{"default":"Asia/Shanghai","description":"用于解释用户自然语言时间和展示的 IANA 时区，默认 Asia/Shanghai","type":"string"},"title":{"description":"日程标题；可包含用户指定的 channel/target/session 等目标信息","type":"string"}},"required":["title","prompt","start_at"],"type":"object"})~"},
    {"list_agenda_items",
     R"~({"properties":{"limit":{"default":50,"type":"integer"},"status_in":{"items":{"enum":["active","paused","completed","orphaned","cancelled"],"type":"string"},"type":"array"}},"required":[],"type":"object"})~"},
    {"update_agenda_item",
     R"~({"properties":{"id":{"type":"string"},"prompt":{"type":"string"},"rule":{},"status":{"enum":["active","paused"],"type":"string"},"title":{"type":"string"}},"required":["id"],"type":"object"})~"},
    {"cancel_agenda_item", R"~({"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})~"},
    {"skip_occurrence",
     R"~({"properties":{"at":{"format":"date-time","type":"string"},"id":{"type":"string"}},"required":["id","at"],"type":"object"})~"},
    {"list_agenda_occurrences",
     R"~({"properties":{"agenda_item_id":{"type":"string"},"limit":{"default":20,"type":"integer"}},"required":["agenda_item_id"],"type":"object"})~"},
    {"RefreshSkills", R"~({"properties":{},"required":[],"type":"object"})~"},
    {"ImageTask",
     R"~({"additionalProperties":false,"properties":{"action":{"description":"图片任务类型。文生图用 image.create；基于输入图修改用 image.edit；基于输入图生成变体用 image.variation。","enum":["image.create","image.edit","image.variation"],"type":"string"},"input_images":{"default":[],"description":"输入参考图。image.create 可为空；image.edit 和 image.variation 至少需要一张图。","items":{"additionalProperties":false,"anyOf":[{"required":["file_path"]},{"required":["file_id"]}],"properties":{"file_id":{"description":"已上传或已登记文件的 ID。","type":"string"},"file_path":{"description":"授权目录内或已登记文件的图片路径。","type":"string"},"mime_type":{"description":"图片 MIME 类型，例如 image/png 或 image/jpeg。","type":"string"},"role":{"description":"这张图在任务中的作用。","enum":["source","reference","style_reference","composition_reference","mask"],"type":"string"},"weight":{"description":"参考权重，具体含义由服务端图片模型解释。","type":"number"}},"type":"object"},"type":"array"},"instruction":{"description":"完整图片生成或编辑指令。包含主体、场景、风格、构图、比例、需要保留和需要修改的内容。","type":"string"},"output":{"additionalProperties":false,"default":{},"description":"输出要求。","properties":{"aspect_ratio":{"enum":["1:1","4:3","3:4","3:2","2:3","16:9","9:16"],"type":"string"},"count":{"default":1,"maximum":10,"minimum":1,"type":"integer"},"format":{"default":"png","enum":["png","jpeg","jpg","webp"],"type":"string"},"height":{"minimum":1,"type":"integer"},"quality":{"enum":["standard","high"],"type":"string"},"width":{"minimum":1,"type":"integer"}},"type":"object"}},"required":["action","instruction"],"type":"object"})~"},
    {"SkillMarketSearch",
     R"~({"additionalProperties":false,"properties":{"capabilityHints":{"description":"可选能力提示。直接从用户原始任务中抽取少量业务系统名、业务对象、动作、文件/日志类型或分析目标；不要维护固定能力清单，也不要为了凑数填泛化词。如果用户明确是在处理普通公开网页，才使用 browser_automation 或 web_scraping；如果用户提到具名企业产品或业务系统，不要用泛化 browser/web_scraping 代替原词。","items":{"type":"string"},"maxItems":5,"type":"array"},"maxResults":{"default":3,"description":"最多返回候选数量，默认 3，最大 5","maximum":5,"minimum":1,"type":"integer"},"task":{"description":"用户原始任务描述，例如：访问某网站抓取价格数据","type":"string"}},"required":["task"],"type":"object"})~"},
    {"SkillMarketInstall",
     R"~({"additionalProperties":false,"properties":{"packageId":{"description":"SkillMarketSearch 返回的 packageId","type":"integer"},"pluginId":{"description":"SkillMarketSearch 返回的 pluginId（市场包身份，不是运行时 skill_id）","type":"string"},"reason":{"description":"为什么安装这个技能，用于日志和调试","type":"string"}},"required":["packageId","pluginId"],"type":"object"})~"},
};

// Fetches a schema by value, so a test may erase from it or index into it without touching the
// catalog. An unknown tool is reported and yields a null JSON value, which then also fails the
// caller's comparison.
json schema_of(std::string_view tool) {
  auto entry = lookup_catalog_tool_entry(tool);
  if (!entry) {
    // ADD_FAILURE is used because the fatal ASSERT macros return without a value and so can't
    // stand in a function that returns json.
    ADD_FAILURE() << "no catalog entry " << tool;
    return json();
  }
  return entry->input_schema;
}

// Counts characters of UTF-8 text, as opposed to bytes. The text is taken to be valid UTF-8;
// nothing is checked.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, and every other byte starts a character. For "图a"
  // the bytes are E5 9B BE 61: E5 and 61 count, 9B and BE don't, which gives 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Cuts text at each separator and keeps empty parts, so the result has one part more than there
// are separators. Empty text gives one empty part. The separator must not be empty, because the
// search would then match at start again and again without moving on.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a\nb" cut at "\n", the first round finds 1, stores "a" and moves start to 2. The second
  // round finds nothing, stores "b" and returns.
  while (true) {
    auto at = text.find(separator, start);
    // With no separator left, the part runs to the end of the text. This also covers a text that
    // ends in a separator: start equals the size and the last part is empty.
    parts.emplace_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + separator.size();
  }
}

// The broadest check of the schemas. The later tests look at single aspects and give a narrower
// failure when one of them breaks.
TEST(ToolSchema, EverySchemaSerializesExactlyAsWritten) {
  // A tool added to the catalog without a row here changes only this count. The reverse case, a
  // row whose tool is gone, is reported by schema_of.
  EXPECT_EQ(std::size(kGoldenSchemas), builtin_tool_names().size());
  for (const auto& golden : kGoldenSchemas) {
    json schema = schema_of(golden.tool);
    // These two schemas carry a long top-level "description" that is left out of the golden text.
    // Its size and layout are checked through the "Write#schema" and "Edit#schema" rows of
    // kTextShapes.
    if (golden.tool == "Write" || golden.tool == "Edit") {
      // This must be fatal and come before the indexing below: operator[] on a missing key would
      // insert a null and make the erase look as if it had removed something real.
      ASSERT_TRUE(schema.contains("description")) << golden.tool;
      EXPECT_TRUE(schema["description"].is_string()) << golden.tool;
      schema.erase("description");
    }
    // nlohmann::json keeps object members in a sorted map, so the text doesn't depend on the order
    // in which the definition lists its keys. Arrays do keep their order and must match it.
    EXPECT_EQ(to_json_text(schema), golden.compact) << golden.tool;
  }
}

// Repeats a few schemas where small slips are easy: a numeric "minimum", and objects that are
// empty but must still be written. "properties" has to appear as {} and "required" as [], neither
// of them omitted.
TEST(ToolSchema, CompactFormsOfTaskOutputAndTheEmptySchemas) {
  EXPECT_EQ(
      to_json_text(schema_of("TaskOutput")),
      R"({"properties":{"offset":{"default":0,"description":"起始行偏移（默认 0）","minimum":0,"type":"integer"},)"
      R"("task_id":{"description":"后台任务 ID（Agent 返回 agent_id；Bash/PowerShell 返回 task_id）","type":"string"}},)"
      R"("required":["task_id"],"type":"object"})");
  for (const char* tool : {"TaskList", "RefreshSkills"})
    EXPECT_EQ(to_json_text(schema_of(tool)), R"({"properties":{},"required":[],"type":"object"})") << tool;
  // An empty schema accepts any value, which is why the verdict cases let "rule" be an object or
  // 42. If the key were missing, indexing would give null, and the comparison with {} would fail.
  EXPECT_EQ(to_json_text(schema_of("update_agenda_item")["properties"]["rule"]), "{}");
}

// The keys of one object of a schema in the order they are written out.
std::vector<std::string> emitted_keys(std::string_view tool, const std::string& pointer) {
  // Works on the serialized text and not on the json value, since the text is what leaves the
  // program.
  auto text = to_json_text(schema_of(tool));
  // The ordered parser keeps keys in the order they stand in the text. The ordinary json type
  // would sort them while parsing and make the check pass whatever was written.
  auto parsed = parse_json_ordered(text);
  if (!parsed) {
    ADD_FAILURE() << tool << ": " << parsed.error().message();
    return {};
  }
  // The pointer is a JSON Pointer, and the empty string means the whole document, as in the
  // {"Write", ""} case. A path that doesn't exist throws and fails the test.
  const auto& object = parsed->at(nlohmann::ordered_json::json_pointer(pointer));
  std::vector<std::string> keys;
  // Only the keys are collected; the values are covered by the golden texts.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Byte order is not dictionary order: "-" comes before letters and capitals come before small
// letters, so "-A" precedes "-i" and both precede "context". In "addBlockedBy" and "addBlocks" the
// first difference is "e" against "s", which puts "addBlockedBy" first.
TEST(ToolSchema, ObjectsAreWrittenWithKeysInByteOrder) {
  struct Case {
    std::string_view tool;
    // A JSON Pointer to the object to be listed, counted from the root of the schema.
    std::string pointer;
    std::vector<std::string> keys;
  };
  // The cases reach several depths, down to the options inside a question, so that sorting is
  // shown to hold for nested objects too. The two empty pointers for Write and PowerShell also
  // show that the first has a top-level "description" and the second has none.
  const std::vector<Case> cases = {
      {"Grep",
       "/properties",
       {"-A", "-B", "-C", "-i", "-n", "context", "glob", "head_limit", "multiline", "offset", "output_mode",
        "path", "pattern"}},
      {"Grep", "/properties/output_mode", {"default", "description", "enum", "type"}},
      {"Read", "/properties", {"file_path", "limit", "max_bytes", "offset"}},
      {"Write", "", {"description", "properties", "required", "type"}},
      {"PowerShell", "", {"properties", "required", "type"}},
      {"PowerShell", "/properties", {"command", "description", "run_in_background", "timeout"}},
      {"PowerShell", "/properties/run_in_background", {"default", "description", "type"}},
      {"Agent",
       "/properties",
       {"description", "model", "name", "prompt", "run_in_background", "subagent_type", "team_name"}},
      {"SendMessage", "/properties/message", {"description", "properties", "required", "type"}},
      {"TaskUpdate",
       "/properties",
       {"activeForm", "addBlockedBy", "addBlocks", "description", "metadata", "owner", "status", "subject",
        "taskId"}},
      {"TaskUpdate", "/properties/status", {"description", "enum", "type"}},
      {"AskUserQuestion", "/properties", {"answers", "metadata", "questions"}},
      {"AskUserQuestion",
       "/properties/questions/items/properties",
       {"header", "multiSelect", "options", "question"}},
      {"AskUserQuestion",
       "/properties/questions/items/properties/options/items/properties",
       {"description", "label", "preview"}},
      {"WriteMemory", "/properties", {"content", "description", "memory_type", "name"}},
      {"WriteMemory", "/properties/memory_type", {"description", "enum", "type"}},
      {"create_agenda_item", "/properties", {"prompt", "rule", "start_at", "timezone", "title"}},
      {"create_agenda_item", "/properties/rule/properties", {"endCondition", "freq", "interval"}},
      {"create_agenda_item", "/properties/timezone", {"default", "description", "type"}},
      {"ImageTask", "", {"additionalProperties", "properties", "required", "type"}},
      {"ImageTask",
       "/properties/input_images/items",
       {"additionalProperties", "anyOf", "properties", "type"}},
      {"ImageTask",
       "/properties/output",
       {"additionalProperties", "default", "description", "properties", "type"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(emitted_keys(c.tool, c.pointer), c.keys) << c.tool << " " << c.pointer;
}

// The counterpart of the key order test. The entries of "required" and "enum" stay as defined:
// Agent lists "prompt" before "description", which sorting would swap.
TEST(ToolSchema, ArraysKeepTheirOrder) {
  struct Case {
    std::string_view tool;
    std::string pointer;
    std::string compact;
  };
  const std::vector<Case> cases = {
      {"Agent", "/required", R"(["prompt","description","subagent_type"])"},
      {"Grep", "/properties/output_mode/enum", R"(["content","files_with_matches","count"])"},
      {"TaskUpdate", "/properties/status/enum", R"(["pending","in_progress","completed","deleted"])"},
      {"AskUserQuestion", "/properties/questions/items/required", R"(["question","header","options"])"},
      {"AskUserQuestion", "/properties/questions/items/properties/options/items/required",
       R"(["label","description"])"},
      {"WriteMemory", "/required", R"(["name","memory_type","description","content"])"},
      {"create_agenda_item", "/required", R"(["title","prompt","start_at"])"},
      {"create_agenda_item", "/properties/rule/required", R"(["freq","interval","endCondition"])"},
      {"ImageTask", "/properties/input_images/items/anyOf",
       R"([{"required":["file_path"]},{"required":["file_id"]}])"},
      {"ImageTask", "/properties/output/properties/aspect_ratio/enum",
       R"(["1:1","4:3","3:4","3:2","2:3","16:9","9:16"])"},
  };
  // The pointer is resolved with at, so a renamed or moved array throws instead of comparing as
  // null.
  for (const auto& c : cases)
    EXPECT_EQ(to_json_text(schema_of(c.tool).at(json::json_pointer(c.pointer))), c.compact)
        << c.tool << c.pointer;
  // The end condition is a plain "oneOf" of never, count and until, with no "type" of its own.
  const auto end =
      schema_of("create_agenda_item").at(json::json_pointer("/properties/rule/properties/endCondition"));
  // A size of one proves that "oneOf" is the only member once the loop below has read it. A "type"
  // placed beside it would raise the size to 2.
  ASSERT_EQ(end.size(), 1u);
  std::vector<std::string> kinds;
  // Each alternative fixes "kind" to a different constant, so no value can match two of them, as
  // "oneOf" demands.
  for (const auto& alternative : end.at("oneOf"))
    kinds.push_back(alternative["properties"]["kind"].at("const"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"never", "count", "until"}));
}

// Finds the schemas that refuse unknown keys by searching the text of all builtin tools. An object
// closed or opened anywhere, at any depth, changes the list.
TEST(ToolSchema, ClosedObjectsAreExactlyTheImageAndMarketplaceOnes) {
  std::vector<std::string> closed;
  for (const auto& tool : builtin_tool_names()) {
    // Searching the serialized text saves a recursive walk through nested properties, items and
    // alternatives.
    const auto text = to_json_text(schema_of(tool));
    // The quotes keep the search to the exact key. Each hit adds the tool once more, so a tool
    // with three closed objects appears three times, and the names follow the order of
    // builtin_tool_names.
    for (std::size_t at = text.find("\"additionalProperties\""); at != std::string::npos;
         at = text.find("\"additionalProperties\"", at + 1))
      closed.push_back(tool);
  }
  // ImageTask closes its top level, its image objects and its output object.
  EXPECT_EQ(closed, (std::vector<std::string>{"ImageTask", "ImageTask", "ImageTask", "SkillMarketSearch",
                                              "SkillMarketInstall"}));
  // The search above counts the key but doesn't look at its value, so the value is checked here
  // for the top level. The nested ones are covered by the golden text of ImageTask.
  for (const auto& tool : {"ImageTask", "SkillMarketSearch", "SkillMarketInstall"})
    EXPECT_EQ(schema_of(tool)["additionalProperties"], false) << tool;
  // The 600000 ms maximum of the shell timeout stands only in its text.
  for (const auto& tool : {"PowerShell", "Bash"})
    EXPECT_FALSE(schema_of(tool)["properties"]["timeout"].contains("maximum"));
  // Compares with the boolean itself: a missing default would read as null, which is not equal to
  // false.
  EXPECT_EQ(
      schema_of(
          "AskUserQuestion")["properties"]["questions"]["items"]["properties"]["multiSelect"]["default"],
      json(false));
}

// The measurements of one description. They stand in for the full texts, which run to several
// thousand bytes: an edit that changes the length, the paragraphs or the opening is caught without
// a copy of the text here.
struct TextShape {
  std::string_view tool;  // "Write#schema" and "Edit#schema": the schema's own "description"
  // Length in UTF-8 bytes. The Chinese characters in these texts take three bytes each, so this is
  // well above the character count.
  std::size_t bytes;
  std::size_t characters;  // 0 where no count is stated
  // The number of parts between empty lines, so 1 means a text without an empty line in it, even
  // when it has several lines.
  std::size_t paragraphs;
  // The exact start of the text. For AskUserQuestion it includes the line breaks, which also fixes
  // where the first paragraph ends.
  std::string_view begins;
};

// Bytes and characters check each other. Write has 63 bytes and 21 characters, all of them three
// bytes long, while Edit has 127 bytes and 63 characters because it mixes in ASCII. When a
// description is edited, both numbers in its row have to be measured again.
constexpr TextShape kTextShapes[] = {
    {"Read", 1135, 475, 1, "读取授权工作目录中的文本文件内容。"},
    {"Glob", 670, 328, 1, "在授权工作目录中按文件名递归搜索匹配 glob 模式的文件。"},
    {"Write", 63, 21, 1, "在授权工作目录中创建或完整覆盖写入文本文件"},
    {"Edit", 127, 63, 1, "对授权工作目录中的文件执行精确的 old_string → new_string 替换"},
    {"Bash", 6802, 3208, 9, "在授权工作目录中执行 shell 命令。"},
    {"PowerShell", 7675, 3857, 11, "在授权工作目录中执行 PowerShell 命令（Windows 平台专用）。"},
    {"Grep", 646, 402, 1, "在授权工作目录中搜索文件内容。"},
    {"WebSearch", 33, 11, 1, "搜索互联网获取最新信息"},
    {"Agent", 1872, 970, 7, "【Composite 工具】启动一个子 Agent 执行聚焦任务。"},
    {"TaskOutput", 1337, 763, 6,
     "【Support 工具】读取后台任务的 transcript 增量，支持 Agent(run_in_background=true) 与 "
     "Bash/PowerShell(run_in_background=true)。"},
    {"Skill", 904, 408, 1, "加载一个已注册且已启用技能的详细指令作为内部参考。"},
    {"AskUserQuestion", 864, 326, 5, "向用户提出结构化多选问题，等待用户回答后继续。\n\n"},
    {"TaskCreate", 1314, 528, 2, "创建一条持久化任务，用于当前 session/agent 工作清单。"},
    {"TaskUpdate", 488, 200, 1, "更新、删除或设置任务依赖、owner、status、metadata。"},
    {"TaskList", 213, 0, 1, "列出当前 task list 的所有任务及阻塞状态。"},
    {"TaskGet", 86, 0, 1, "按 taskId 获取单条任务的完整记录"},
    {"TaskClaim", 106, 0, 1, "认领 owner 为 None 或 \"*\" 的任务"},
    {"TaskStop", 87, 49, 1, "终止一个正在后台运行的任务"},
    {"TeamCreate", 373, 207, 1, "把当前 session 升级为多 Agent Team 模式。"},
    {"TeamDelete", 701, 365, 1,
     "解散一个具名 team：取消该 team 内所有 Teammate 的 cancel token、移除 in-memory entry、标记 "
     "teams/{team_name}/config.json 为 deleted、清理三元 key 注册表。"},
    {"TeamSwitch", 276, 166, 1, "切换当前 conversation 的 active team。"},
    {"TeammateStop", 408, 236, 1, "强制取消一个 Teammate（Lead 紧急工具）。"},
    {"SendMessage", 517, 345, 1, "向同 session 的另一个 Agent 投递结构化消息。"},
    {"WriteMemory", 962, 388, 4, "保存一条会跨对话复用的本地记忆。"},
    {"SearchMemory", 468, 158, 1, "在本地记忆库中按关键词搜索相关记忆条目，返回最多 5 条最相关结果。"},
    {"create_agenda_item", 1054, 508, 3, "【自用】为你（当前数字员工）自己创建一条到点自动触发的日程："},
    {"list_agenda_items", 120, 0, 1, "【自用】"},
    {"update_agenda_item", 90, 0, 1, "【自用】"},
    {"cancel_agenda_item", 79, 0, 1, "【自用】"},
    {"skip_occurrence", 60, 0, 1, "【自用】"},
    {"list_agenda_occurrences", 82, 0, 1, "【自用】"},
    {"RefreshSkills", 359, 161, 1, "通知 Tarvo 重新扫描用户技能目录"},
    {"ImageTask", 485, 243, 1, "生成或编辑图片"},
    {"SkillMarketSearch", 1178, 508, 2, "根据用户原始任务搜索企业技能市场，只返回少量候选技能。"},
    {"SkillMarketInstall", 660, 308, 1, "安装 SkillMarketSearch 返回的市场技能。"},
    {"Write#schema", 3756, 1634, 4, "将文本内容写入工作目录中的文件。\n\n使用规则：\n- "},
    {"Edit#schema", 1033, 461, 3, "对文件执行精确字符串替换。\n\n使用规则：\n- "},
};

// Turns a name from the tables into text. A plain name gives the tool's description, and a name
// with "#" gives the "description" inside its input schema.
std::string text_of(std::string_view tool) {
  // Only the part before "#" is the tool name: "Write#schema" looks up "Write". A schema without
  // the key gives an empty text.
  if (auto hash = tool.find('#'); hash != std::string_view::npos)
    return schema_of(tool.substr(0, hash)).value("description", "");
  auto meta = lookup_catalog_tool_meta(tool);
  // An unknown tool gives an empty text and no failure of its own; the size comparison and the
  // check for empty text then report it.
  return meta ? meta->description : "";
}

// Measures each text against its row and then checks layout rules common to all of them: no
// doubled empty lines, no line break at either end and no carriage returns.
TEST(ToolSchema, DescriptionsHaveTheirLengthsAndParagraphs) {
  for (const auto& shape : kTextShapes) {
    const std::string text = text_of(shape.tool);
    SCOPED_TRACE(std::string(shape.tool));
    // size counts bytes, so this sees any added or lost byte, even where no character count is
    // given.
    EXPECT_EQ(text.size(), shape.bytes);
    // A zero marks rows such as TaskGet where only the bytes are stated. Comparing it would fail,
    // since no text here is empty.
    if (shape.characters) {
      EXPECT_EQ(code_points(text), shape.characters);
    }
    // n empty lines between paragraphs give n + 1 parts.
    EXPECT_EQ(split(text, "\n\n").size(), shape.paragraphs);
    // rfind with position 0 can match only at the very start, so this asks whether the text starts
    // with the prefix without searching the rest.
    EXPECT_EQ(text.rfind(shape.begins, 0), 0u);
    // Paragraphs are separated by exactly one empty line; nothing trails.
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    // Fatal, because back and front must not be called on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.front(), '\n');
    // A carriage return would also upset the paragraph count: "\r\n\r\n" holds no "\n\n", so two
    // paragraphs would be taken for one.
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

// Goes one level deeper than the paragraph count for texts built from bullet lists. It checks the
// lines in each paragraph, the headings above the lists, and that each further line is a bullet.
TEST(ToolSchema, ListShapedTextsHaveTheirLines) {
  struct Case {
    std::string_view tool;
    // One number per paragraph, in order. For a list the heading counts too, so 5 means a heading
    // and four bullets.
    std::vector<std::size_t> lines_per_paragraph;
    std::vector<std::string> headings;  // the first line of each paragraph that is a heading with a list
  };
  // The number of entries in each list equals the paragraph count of the same text in kTextShapes,
  // for example 4 for "Write#schema" and 11 for PowerShell. A new paragraph has to be entered in
  // both tables.
  const std::vector<Case> cases = {
      {"Grep", {10}, {}},
      {"Write#schema", {1, 5, 3, 8}, {"使用规则：", "失败恢复：", "交付规则："}},
      {"Edit#schema", {1, 6, 4}, {"使用规则：", "失败恢复："}},
      {"WriteMemory", {1, 1, 1, 5}, {"类型说明："}},
      {"PowerShell", {1, 6, 6, 1, 1, 1, 1, 1, 1, 1, 1}, {"PowerShell 语法要点：", "用法说明："}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool));
    // Two splits are nested: first at empty lines into paragraphs, then each paragraph at single
    // line breaks.
    const auto paragraphs = split(text_of(c.tool), "\n\n");
    // Fatal, because the loop uses the paragraph index on lines_per_paragraph and would read past
    // its end if the text had more paragraphs than expected.
    ASSERT_EQ(paragraphs.size(), c.lines_per_paragraph.size());
    std::vector<std::string> headings;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      const auto lines = split(paragraphs[i], "\n");
      EXPECT_EQ(lines.size(), c.lines_per_paragraph[i]) << "paragraph " << i;
      // A paragraph of one line is plain prose and has neither heading nor bullets to check.
      if (lines.size() < 2) continue;
      // The single paragraph of Grep opens with an ordinary sentence and not a heading, so its
      // first line is not collected and the expected list is empty.
      if (c.tool != "Grep") headings.push_back(lines[0]);
      // Starts at 1 to skip the heading. A sentence broken over two lines would fail here, since
      // its second line has no "- " in front.
      for (std::size_t l = 1; l < lines.size(); ++l) EXPECT_EQ(lines[l].rfind("- ", 0), 0u) << lines[l];
    }
    // Compared after the loop, so a heading that is missing, added or moved shows up as a
    // whole-list difference.
    EXPECT_EQ(headings, c.headings);
  }
  // The one list compared word for word. Its four bullets name the values of the memory_type enum,
  // in the order the WriteMemory schema gives them, so a new type has to be added in both places.
  EXPECT_EQ(
      split(text_of("WriteMemory"), "\n\n").back(),
      "类型说明：\n- user_preference：用户长期偏好、沟通风格、输出格式偏好\n- "
      "project_constraint：项目约束、仓库约定、"
      "验证口径\n- reference_info：外部系统指针、稳定路径、账号/系统名等非密钥索引\n- feedback：用户对 AI "
      "行为的纠正、确认或禁止事项");
}

// One input checked against one tool's schema by the jsonschema package.
struct Verdict {
  // Picks the schema to validate against; it is written to the case file next to the input.
  std::string_view tool;
  // Kept as JSON text so that a row reads just as a call would. It is parsed before use, and a row
  // that isn't valid JSON stops the test.
  std::string input;
  // What the validator must say. It covers the schema only, not any check a tool makes for itself
  // when it is called.
  bool valid;
};

// An AskUserQuestion input with `count` questions of `options` options each.
std::string questions(int count, int options) {
  // Starts as an explicit array, so a count of 0 would still give [] and not null.
  json list = json::array();
  for (int q = 0; q < count; ++q) {
    // A fresh list for each question, so the options don't pile up from one question to the next.
    json choices = json::array();
    for (int o = 0; o < options; ++o)
      choices.push_back(json{{"label", "l" + std::to_string(o)}, {"description", "d"}});
    list.push_back(json{{"question", "q" + std::to_string(q)}, {"header", "h"}, {"options", choices}});
  }
  // Returned as text because the rows of the verdict table hold text. questions(4, 4) sits on both
  // upper limits and passes, while questions(5, 2) breaks only the limit of four questions.
  return to_json_text(json{{"questions", list}});
}

// The table is built on the first call and kept, so repeated calls return the same rows. The
// verdict test relies on this when it writes the cases and later matches the answers by index.
const std::vector<Verdict>& verdict_cases() {
  // Valid and invalid inputs often differ in one point, so a wrong verdict leads to one keyword.
  // An interval of 0 fails "minimum", but a count of -3 passes because "n" has none. An image with
  // both file_path and file_id passes since "anyOf" allows more than one match, and one with only
  // a role fails. An extra key such as "seed" is refused by a closed object, while "content"
  // inside a message passes because that object is open.
  static const std::vector<Verdict> cases = {
      {"Read", R"({"file_path":"a.txt"})", true},
      {"Read", R"({"offset":1})", false},
      {"Read", R"({"file_path":"a.txt","offset":"1"})", false},
      {"Glob", R"({"pattern":"*.csv"})", true},
      {"Glob", R"({"path":"."})", false},
      {"Write", R"({"file_path":"a.txt","content":""})", true},
      {"Write", R"({"file_path":"a.txt"})", false},
      {"Edit", R"({"file_path":"a.txt","old_string":"","new_string":"x"})", true},
      {"Edit", R"({"file_path":"a.txt","old_string":"x"})", false},
      {"Grep", R"({"pattern":"x","output_mode":"content","-A":2,"-i":true})", true},
      {"Grep", R"({"pattern":"x","output_mode":"files_with_matches"})", true},
      {"Grep", R"({"pattern":"x","output_mode":"count"})", true},
      {"Grep", R"({"pattern":"x","output_mode":"lines"})", false},
      {"Grep", R"({"glob":"**/*.rs"})", false},
      {"PowerShell", R"({"command":"Get-Date","timeout":900000})", true},
      {"PowerShell", R"({"timeout":1000})", false},
      {"PowerShell", R"({"command":"Get-Date","run_in_background":"true"})", false},
      {"Bash", R"({"command":"ls","run_in_background":true})", true},
      {"TaskOutput", R"({"task_id":"t-1"})", true},
      {"TaskOutput", R"({"task_id":"t-1","offset":-1})", false},
      {"TaskStop", R"({"task_id":"t-1","task_type":"local_shell"})", true},
      {"TaskStop", R"({"task_id":"t-1","task_type":"local_bash"})", true},
      {"TaskStop", R"({"task_id":"t-1","task_type":"local_agent"})", true},
      {"TaskStop", R"({"task_id":"t-1","task_type":"local_job"})", false},
      {"Agent", R"({"prompt":"p","description":"d","subagent_type":"explore","team_name":"t"})", true},
      {"Agent", R"({"prompt":"p","description":"d"})", false},
      {"SendMessage", R"({"to":"*","message":{"type":"text","content":"hi"}})", true},
      {"SendMessage", R"({"to":"team-lead","message":{"content":"hi"}})", false},
      {"SendMessage", R"({"to":"team-lead","message":{"type":"note"}})", false},
      {"TeamCreate", "{}", true},
      {"TeamDelete", "{}", true},
      {"TeamSwitch", "{}", false},
      {"TeammateStop", "{}", false},
      {"TaskCreate", R"({"subject":"s","description":"d"})", true},
      {"TaskCreate", R"({"subject":"s"})", false},
      {"TaskUpdate", R"({"taskId":"1","status":"deleted","addBlocks":[]})", true},
      {"TaskUpdate", R"({"taskId":"1","status":"failed"})", false},
      {"TaskList", "{}", true},
      {"TaskGet", "{}", false},
      {"TaskClaim", R"({"taskId":"1"})", true},
      {"AskUserQuestion",
       R"({"questions":[{"question":"q","header":"a header of any length at all","options":[{"label":"a","description":"x"},{"label":"b","description":"y","preview":"p"}]}],"answers":{"q":"a"},"metadata":{"k":1}})",
       true},
      {"AskUserQuestion", R"({"questions":[]})", false},
      {"AskUserQuestion", questions(4, 4), true},
      {"AskUserQuestion", questions(5, 2), false},
      {"AskUserQuestion",
       R"({"questions":[{"question":"q","header":"h","options":[{"label":"a","description":"x"}]}]})", false},
      {"AskUserQuestion",
       R"({"questions":[{"question":"q","header":"h","options":[{"label":"a","description":"x"},{"label":"b","description":"x"},{"label":"c","description":"x"},{"label":"d","description":"x"},{"label":"e","description":"x"}]}]})",
       false},
      {"AskUserQuestion",
       R"({"questions":[{"question":"q","header":"h","options":[{"label":"a","description":"x"},{"label":"b"}]}]})",
       false},
      {"WebSearch", R"({"query":"news","max_results":5})", true},
      {"WebSearch", "{}", false},
      {"WriteMemory", R"({"name":"n","memory_type":"feedback","description":"d","content":"c"})", true},
      {"WriteMemory", R"({"name":"n","memory_type":"project","description":"d","content":"c"})", false},
      {"WriteMemory", R"({"name":"n","memory_type":"feedback","description":"d"})", false},
      {"SearchMemory", R"({"query":"q"})", true},
      {"create_agenda_item", R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z"})", true},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"daily","interval":1,"endCondition":{"kind":"never"}}})",
       true},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"weekly","interval":2,"endCondition":{"kind":"count","n":-3}}})",
       true},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"daily","interval":1}})",
       false},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"daily","interval":0,"endCondition":{"kind":"never"}}})",
       false},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"hourly","interval":1,"endCondition":{"kind":"never"}}})",
       false},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"daily","interval":1,"endCondition":{"kind":"count"}}})",
       false},
      {"create_agenda_item",
       R"({"title":"t","prompt":"p","start_at":"2026-05-07T01:00:00Z","rule":{"freq":"daily","interval":1,"endCondition":{"kind":"until"}}})",
       false},
      {"list_agenda_items", R"({"status_in":["cancelled","orphaned"]})", true},
      {"list_agenda_items", R"({"status_in":["done"]})", false},
      {"update_agenda_item", R"({"id":"a","rule":{"freq":"daily"}})", true},
      {"update_agenda_item", R"({"id":"a","rule":42})", true},
      {"update_agenda_item", R"({"id":"a","status":"completed"})", false},
      {"cancel_agenda_item", R"({"id":"a"})", true},
      {"skip_occurrence", R"({"id":"a"})", false},
      {"list_agenda_occurrences", R"({"agenda_item_id":"a"})", true},
      {"Skill", R"({"skill_id":"/skills/x"})", true},
      {"RefreshSkills", "{}", true},
      {"ImageTask", R"({"action":"image.create","instruction":"a cat"})", true},
      {"ImageTask",
       R"({"action":"image.edit","instruction":"i","input_images":[{"file_path":"a.png","file_id":"f"}],"output":{"format":"jpg"}})",
       true},
      {"ImageTask", R"({"action":"image.edit","instruction":"i","input_images":[{"role":"source"}]})", false},
      {"ImageTask", R"({"action":"image.create","instruction":"i","output":{"count":0}})", false},
      {"ImageTask", R"({"action":"image.create","instruction":"i","output":{"count":11}})", false},
      {"ImageTask", R"({"action":"image.create","instruction":"i","output":{"size":"big"}})", false},
      {"ImageTask", R"({"action":"image.create","instruction":"i","input_images":[{"file_id":"f","x":1}]})",
       false},
      {"ImageTask", R"({"action":"image.create","instruction":"i","seed":1})", false},
      {"ImageTask", R"({"action":"image.resize","instruction":"i"})", false},
      {"SkillMarketSearch", R"({"task":"t","capabilityHints":["a","b","c","d","e"],"maxResults":5})", true},
      {"SkillMarketSearch", R"({"task":"t","capabilityHints":["a","b","c","d","e","f"]})", false},
      {"SkillMarketSearch", R"({"task":"t","maxResults":0})", false},
      {"SkillMarketSearch", R"({"task":"t","extra":true})", false},
      {"SkillMarketInstall", R"({"packageId":12,"pluginId":"p"})", true},
      {"SkillMarketInstall", R"({"packageId":"12","pluginId":"p"})", false},
  };
  return cases;
}

// Lets an independent validator judge the schemas. The catalog and the cases are written to two
// files, a Python script gets their paths, and it answers on standard output with a JSON array
// holding one boolean per case, in case order.
TEST(ToolSchema, JsonschemaVerdicts) {
  // A fixed path, not a search through PATH, so the interpreter used doesn't depend on the
  // environment of the caller.
  const std::filesystem::path python = "/usr/bin/python3";
  ASSERT_TRUE(std::filesystem::exists(python)) << "python3 is needed (scripts/install-deps.sh)";
  // HOME is a fresh folder of this test process.
  const char* home = std::getenv("HOME");
  // Fatal, because a path must not be built from a null pointer.
  ASSERT_NE(home, nullptr);
  const auto dump = std::filesystem::path(home) / "catalog.jsonl";
  const auto cases_file = std::filesystem::path(home) / "cases.json";
  {
    // This stream lives in an inner block so that it is closed, and its buffer written out, before
    // the child process opens the file.
    std::ofstream out(dump, std::ios::binary);
    // One entry per line. This works even for descriptions of many lines, because JSON writes a
    // line break inside a string as an escape. Each builtin name must have a catalog entry, since
    // the result of the lookup is used directly.
    for (const auto& tool : builtin_tool_names())
      out << to_json_text(catalog_entry_to_json(*lookup_catalog_tool_entry(tool))) << "\n";
    json cases = json::array();
    // The order of this loop fixes the meaning of the answer: the verdict at index i belongs to
    // case i.
    for (const auto& c : verdict_cases()) {
      auto input = parse_json(c.input);
      // A typing error in a row stops the test here, where it can't be mistaken for an input that
      // the schema refuses. The message shows the row.
      ASSERT_TRUE(input) << c.input;
      // The parsed value is stored, not its text; otherwise the validator would see one string in
      // place of an object.
      cases.push_back(json{{"tool", std::string(c.tool)}, {"input", *input}});
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(cases_file, std::ios::binary) << to_json_text(cases);
  }
  // The two output streams are kept apart: standard output must hold nothing but the verdicts, and
  // standard error is saved for the failure message.
  auto child = platform::Command(python.string())
                   .arg(std::string(TARVO_SOURCE_DIR) + "/tests/runtime/tools/jsonschema_verdicts.py")
                   .arg(dump.string())
                   .arg(cases_file.string())
                   .set_stdout(platform::Stdio::pipe)
                   .set_stderr(platform::Stdio::pipe)
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  // The output is read before wait is called. A child that fills a pipe blocks until someone reads
  // it, so waiting first could leave both processes stuck. Nothing is sent to its input, and the
  // deadline is 120 seconds.
  auto output = child->communicate({}, {.deadline = std::chrono::seconds(120)});
  ASSERT_TRUE(output) << output.error().message();
  auto status = child->wait();
  // Tells only that the exit status could be obtained; whether the script succeeded is asked
  // separately below.
  ASSERT_TRUE(status) << status.error().message();
  // Checked before the output is parsed, because a script that stopped early leaves no usable
  // array. Its error text is printed, as a missing Python package shows up there.
  ASSERT_TRUE(status->success()) << output->err << "(is python3-jsonschema installed?)";
  // The whole output must be one JSON document, so an extra print in the script would break this
  // step.
  auto verdicts = parse_json(output->out);
  ASSERT_TRUE(verdicts) << output->out;
  // Fatal, because the loop indexes both lists together, and with different lengths the verdicts
  // could no longer be matched to their cases.
  ASSERT_EQ(verdicts->size(), verdict_cases().size());
  for (std::size_t i = 0; i < verdict_cases().size(); ++i) {
    const auto& c = verdict_cases()[i];
    // Differences count in both directions: a schema that became too strict fails a valid case,
    // and one that became too loose fails an invalid one. An element that isn't a boolean makes
    // get throw.
    EXPECT_EQ((*verdicts)[i].get<bool>(), c.valid) << c.tool << " " << c.input;
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools
