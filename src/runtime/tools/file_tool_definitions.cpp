// The file tools: Read, Glob, Write, Edit and Grep.
#include <string_view>

#include "runtime/tools/file/edit_tool.h"
#include "runtime/tools/file/glob_tool.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/file/read_tool.h"
#include "runtime/tools/file/write_tool.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kReadDescription =
    "读取授权工作目录中的文本文件内容。本工具不适合读取二进制、媒体、压缩包、模型、数据库或其他结构化二进制数据的原始内容，PNG/JPG/PDF/音视频/压缩包/STL/Parquet/SQLite 等文件不会返回可用于判断的完整正文；"
    "遇到这类文件改用元数据、OCR、截图或专用解析器，或编写并运行解析脚本直接生成用户要求的目标文件。"
    "如果用户已经给出二进制结构、字段、schema 或输出格式，不要先用 Read 试探二进制正文，应让脚本读取该文件并写出目标产物。"
    "大文件可能返回 truncated=true；当被截断的部分影响结论时，用 offset/limit、搜索或脚本切片继续读取，不要把预览当作完整证据，也不要反复整份读取大型 JSON/CSV/日志文件。"
    "当用户指定了 Markdown/JSON/CSV/HTML 输出文件，而 Read 显示输入很大、预览不完整或需分段读取时，下一步优先用 Grep/Bash/PowerShell 脚本抽取并写入该目标文件，而不是只扩大读取范围、打印长摘录，或把中间材料写到 /tmp 后忘记更新最终产物。";

// Adjacent literals are joined with nothing between them, so these sentences read as one paragraph
// and each needs its own closing punctuation. A skill found only on disk is to be opened with
// Read, while a listed one goes through Skill. The sample call passes pattern alone, which fits
// the schema in glob_tool_entry, where nothing else is required.
constexpr std::string_view kGlobDescription =
    "在授权工作目录中按文件名递归搜索匹配 glob 模式的文件。这是发现输入文件、输出目录、AGENTS.md 和本地技能说明的 low-cost 方式。"
    "在非平凡文件任务的第一轮探索中，除了用户点名的输入文件，也要搜索 SKILL.md（例如 Glob(pattern=\"SKILL.md\")），并从返回路径识别当前目录、.agents/skills/*/SKILL.md 或 skills/*/SKILL.md。"
    "这样发现但尚未注册的本地技能，用 Read 读取；已列在动态技能目录或用户 skill_id: 链接中的工作区技能，可直接用规范化绝对 skill_id 通过 Skill 调用。"
    "查找本地文件时 Skill(find-skills)不能替代本工具。";

// Short summary for the entry itself; the working rules are in kWriteSchemaDescription, which
// write_tool_entry puts into the input schema.
constexpr std::string_view kWriteDescription =
    "在授权工作目录中创建或完整覆盖写入文本文件";

// The preference for Edit over Write on existing files is repeated in both schema texts; change
// the three together so that the tools do not give opposite advice.
constexpr std::string_view kEditDescription =
    "对授权工作目录中的文件执行精确的 old_string → new_string 替换（优先于 Write 用于修改现有文件）";

// The numbers and modes here appear again in grep_tool_entry: 250 for head_limit with 0 as no
// limit, line numbers on, and the three output modes. A changed default has to be edited in both
// places, or text and schema disagree.
constexpr std::string_view kGrepDescription =
    "在授权工作目录中搜索文件内容。目录遍历使用 ripgrep 的 ignore-aware 遍历 (遵守 .gitignore)，并支持完整 glob 语法。\n"
    "- `output_mode=files_with_matches`：返回命中文件路径\n"
    "- `output_mode=content`：返回 `path:line:content` 文本，支持 `-A/-B/-C` 上下文行\n"
    "- `output_mode=count`：返回 `path:count` 文本\n"
    "- `head_limit`：限制输出条目（默认 250，0 为不限制）\n"
    "- `offset`：跳过前 N 条再应用 head_limit\n"
    "- `-i`：大小写不敏感匹配\n"
    "- `-n`：显示行号（content 模式默认 true）\n"
    "- `multiline`：跨行正则匹配\n"
    "- `glob`：完整 glob 语法（**、?、[]、{}）";

// A literal without a closing newline continues the bullet of the one before it, so a bullet may
// span several literals and its newline belongs on the last piece. The recovery rule quotes the
// refusal File has been modified since read; if the tool's wording changes, this quote has to
// follow, or the model cannot match the failure to its remedy.
constexpr std::string_view kWriteSchemaDescription =
    "将文本内容写入工作目录中的文件。\n"
    "\n"
    "使用规则：\n"
    "- 修改现有文件前先确认用户确实要覆盖它；适合按差异修改时优先使用 `Edit`。\n"
    "- 新建文件或用户明确要求的完整重写无需事先正式读取；但若本轮读过该文件且之后它在外部被修改，工具会拒绝陈旧写入。\n"
    "- 修改现有文件优先使用 `Edit`（只传输差异）；本工具用于新建文件和完整重写。\n"
    "- content 参数必须在一次调用中携带完整文件内容，不要分批或分步写入；工具会自动创建缺失的父目录。\n"
    "\n"
    "失败恢复：\n"
    "- 工具以 `File has been modified since read` 拒绝时，下一步先用 `Read` 重新读取目标文件，再基于最新内容用 `Edit` 或完整重写；"
    "不要用 `Bash` 或 `PowerShell` 绕过陈旧写入保护。\n"
    "- 遇到父目录、权限或路径错误时，先确认用户给出的路径和授权工作目录，再创建缺失目录或写明结构化阻塞原因；"
    "不要改写到临时目录后声称完成。\n"
    "\n"
    "交付规则：\n"
    "- 用户给出了精确文件名、输出路径或 schema 时，写入的内容应尽量就是可交付版本，而不是稍后补全的 placeholder。\n"
    "- 用户要求创建 Agent、数字员工、persona、自动化配置、业务规则、连接器配置、策略或其他持久化产品实体，而当前没有对应的创建或注册工具时，可写出命名清晰的配置产物或阻塞记录（例如 `<实体名>_config.md/json` 或 `agent_config/<实体名>.md`），包含用户要求的名称、人设或职责、触发条件、工具或技能、日程、输出渠道以及未能注册的限制；"
    "TaskCreate 不能替代这类产物，最终回复也不要暗示产品实体已真实注册。\n"
    "- 结构化产物（JSON/CSV/配置/API payload）遵循用户给出的字段和格式；"
    "除非关键输入、权限或工具确实受阻，不要写入 `null`、`TODO`、`status: computing`、placeholder、编造的数值或额外的说明字段。\n"
    "- 计算、解析或转换所需输入已具备时，优先用 `Bash`/`PowerShell` 或项目脚本生成真实结果文件，再用 `Read` 或解析命令验证；"
    "不要先写一份会被评分方当作最终结果的临时 JSON。编写或保存脚本、辅助程序只是中间步骤：除非用户要的就是脚本本身，下一步应运行它生成用户指定的最终文件并验证该文件。\n"
    "- 排班、排产、资源或权限分配以及任何带硬约束的任务，最终字段本身必须满足约束；"
    "写进 `attendees`/`ATTENDEE`/`assignees`/`resources`/`equipment` 的可选、候选或备用条目都算已安排或已分配。"
    "带参数的 ICS `ATTENDEE` 行（例如 `ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:ops@example.com`）仍是 `ATTENDEE`，要按已安排参会者校验。"
    "默认不要把必选加可选、或整个候选/备用集合写进最终字段；可选项要先按同样的硬约束过滤。\n"
    "- 写入后的验证不能只检查文件存在、事件数量或 JSON 能否解析，而要对最终文件做字段级断言；"
    "断言要保留并比较完整邮箱地址、账号和资源标识（例如 `alice@example.com.cn` 不能截成 `alice@`，也不能按显示名比较）；"
    "断言失败时立即用 `Edit` 修正或重写目标文件。\n"
    "- 用户给出精确结构、schema、模板、固定章节、固定字段或固定文件集合（exactly/following structure/schema/template）时，最终文件不要添加额外顶层章节、调试统计、过程表格或多余字段；"
    "验证时比较章节名、字段名和文件清单，失败时立即用 `Edit` 或重写修正；确实受阻时可写入结构化阻塞记录，说明缺少什么、已确认什么、下一步需要什么；"
    "但不能伪装成正常结果。";

// The uniqueness rule is stated here and again on old_string and replace_all in edit_tool_entry,
// so a change to the matching has to reach all three. As told here, a fragment that occurs twice
// is either widened until it occurs once, or sent with replace_all=true to change both places.
constexpr std::string_view kEditSchemaDescription =
    "对文件执行精确字符串替换。\n"
    "\n"
    "使用规则：\n"
    "- 编辑前必须至少用 `Read` 读取过目标文件一次，否则工具会报错。\n"
    "- 修改现有文件时始终优先使用本工具而不是 `Write`（只传输差异，更安全、高效）。\n"
    "- 默认 old_string 必须在文件中唯一；不唯一时请扩大上下文，或传 `replace_all=true` 替换全部出现。\n"
    "- old_string 与 new_string 要保持文件原有缩进（空格或 Tab），不要改动缩进。\n"
    "- 行尾兼容：匹配 old_string 时 CRLF 与 LF 视为等价；替换只改动命中的范围，文件其余字节保持原样。\n"
    "\n"
    "失败恢复：\n"
    "- 找不到 old_string 时，先用 `Read` 重新读取目标区域，再按文件当前真实文本构造替换，不要凭记忆。\n"
    "- old_string 不唯一时，扩大上下文直到片段唯一；只有确认每一处都需要修改时才使用 `replace_all=true`。\n"
    "- 编辑失败但仍有明确的交付文件时，下一步继续修正该文件或写明阻塞原因，不要只总结失败。";
// clang-format on

}  // namespace

ToolCatalogEntry read_tool_entry() {
  auto entry = make_entry("Read", kReadDescription);
  entry.capabilities = {std::string(kWorkspaceReadCapability)};
  // Four times the limit set for Glob; Write, Edit and Grep set none and keep what make_entry
  // gives.
  entry.result_size_limit = 16000;
  entry.read_only = 1;
  // limit and offset carry no "default": the tool reads in bytes unless offset is given.
  entry.input_schema = object_schema(
      json{{"file_path", typed("string", "文件路径（绝对路径或相对授权工作目录的路径）")},
           {"offset", typed("integer", "起始行号（1-based）。指定 offset 时按行读取而非字节")},
           {"limit", typed("integer", "最多读取行数。配合 offset 使用，默认 2000 行")},
           {"max_bytes", with(typed("integer", "字节模式上限（不指定 offset/limit 时生效）。默认 1048576"),
                              "default", 1048576)}},
      {"file_path"});
  return entry;
}

ToolCatalogEntry glob_tool_entry() {
  auto entry = make_entry("Glob", kGlobDescription);
  entry.capabilities = {std::string(kWorkspaceReadCapability)};
  entry.result_size_limit = 4000;
  entry.read_only = 1;
  // The search folder has to be called path: check_file_tool_path_permission looks for file_path
  // and then path, so under another key it would get no path check.
  entry.input_schema = object_schema(
      json{{"pattern", typed("string", "文件名 glob 模式，如 '*.csv'")},
           {"path",
            with(typed("string", "搜索的子目录路径（绝对或相对授权工作目录），默认 '.'"), "default", ".")},
           {"max_results", with(typed("integer", "最多返回结果数，默认 100"), "default", 100)}},
      {"pattern"});
  return entry;
}

ToolCatalogEntry write_tool_entry() {
  auto entry = make_entry("Write", kWriteDescription);
  entry.capabilities = {std::string(kWorkspaceWriteCapability)};
  // The outer call adds the long rules as the description of the schema object, beside its
  // properties, while the short text stays on the entry. Both properties are required, so an empty
  // file is asked for with an empty content string, not by leaving content out.
  entry.input_schema =
      with(object_schema(
               json{{"file_path", typed("string", "目标文件路径（绝对或相对授权工作目录）")},
                    {"content", typed("string",
                                      "要写入的文件完整内容（UTF-8 文本）。必须在同一次调用中提供全部内容，"
                                      "不得分步调用或省略任何部分。")}},
               {"file_path", "content"}),
           "description", std::string(kWriteSchemaDescription));
  return entry;
}

ToolCatalogEntry edit_tool_entry() {
  auto entry = make_entry("Edit", kEditDescription);
  // Edit asks for both capabilities because old_string has to be found in the present text before
  // anything is written; Write asks for the write capability alone.
  entry.capabilities = {std::string(kWorkspaceReadCapability), std::string(kWorkspaceWriteCapability)};
  // Only replace_all may be left out, and its default of false selects the single-match rule.
  // old_string must be sent even when empty, since the empty value has its own meaning: filling a
  // file that is empty or does not exist.
  entry.input_schema = with(
      object_schema(
          json{
              {"file_path", typed("string", "文件路径（绝对或相对授权工作目录）")},
              {"old_string",
               typed("string",
                     "要替换的原始字符串。默认必须在文件中唯一存在，否则工具报错；若需替换全部出现，"
                     "请设置 replace_all=true。若为空字符串，则视为向空文件写入内容（文件必须为空或不存在）。"
                     "跨行片段行尾自动兼容（CRLF/LF 等价）。")},
              {"new_string", typed("string", "替换后的新字符串")},
              {"replace_all", with(typed("boolean",
                                         "true 时替换文件中所有出现的 old_string；false（默认）时要求 "
                                         "old_string 唯一存在"),
                                   "default", false)}},
          {"file_path", "old_string", "new_string"}),
      "description", std::string(kEditSchemaDescription));
  return entry;
}

ToolCatalogEntry grep_tool_entry() {
  auto entry = make_entry("Grep", kGrepDescription);
  entry.capabilities = {std::string(kWorkspaceReadCapability)};
  entry.read_only = 1;
  // Built step by step because it carries an enum besides its description; the default has to stay
  // one of the enum values.
  json output_mode = typed("string");
  output_mode["enum"] = strings({"content", "files_with_matches", "count"});
  output_mode["description"] = "结果模式，默认 files_with_matches";
  output_mode["default"] = "files_with_matches";
  entry.input_schema = object_schema(
      json{{"pattern", typed("string", "要搜索的正则表达式模式")},
           {"path", with(typed("string", "相对于 workspace root 的搜索起点（文件或目录），默认 '.'"),
                         "default", ".")},
           {"glob", typed("string", "文件 glob 模式，支持 **/?/[]/{} 语法，如 '**/*.rs'")},
           {"output_mode", output_mode},
           {"head_limit", with(typed("integer", "最多返回条目数，默认 250，0 为不限制"), "default", 250)},
           {"offset", with(typed("integer", "跳过前 N 条再应用 head_limit"), "default", 0)},
           {"-i", with(typed("boolean", "大小写不敏感搜索"), "default", false)},
           {"-n", with(typed("boolean", "显示行号（content 模式默认 true）"), "default", true)},
           {"-A", typed("integer", "匹配行之后显示几行上下文（content 模式）")},
           {"-B", typed("integer", "匹配行之前显示几行上下文（content 模式）")},
           {"-C", typed("integer", "匹配行前后显示几行上下文（content 模式；与 context 等效）")},
           {"context", typed("integer", "匹配行前后显示几行上下文（content 模式；-C 的别名）")},
           {"multiline", with(typed("boolean", "启用跨行正则匹配（. 匹配换行符）"), "default", false)}},
      {"pattern"});
  return entry;
}

// file_tool_path_check finds this descriptor by tool name to obtain path_check. The label
// read_workspace_file, not the tool name, is the action under which the permission store is asked
// for a decision, so after a rename decisions kept under the old label no longer match.
ToolDescriptor read_tool_descriptor() {
  return {.name = "Read",
          .catalog_entry = &read_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<file::ReadTool>,
          .needs_work_folder = true,
          .path_check = ToolPathCheck{"read_workspace_file", permissions::PathAccessOp::Read},
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 2, .explore = 0}};
}

// Glob and Grep are both checked as reads of their path argument, but under separate labels, so a
// decision stored for search_files is not the one looked up for Grep.
ToolDescriptor glob_tool_descriptor() {
  return {.name = "Glob",
          .catalog_entry = &glob_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<file::GlobTool>,
          .needs_work_folder = true,
          .path_check = ToolPathCheck{"search_files", permissions::PathAccessOp::Read},
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 5, .explore = 2}};
}

ToolDescriptor write_tool_descriptor() {
  // Designated initializers have to follow the declaration order of ToolDescriptor, so
  // writes_files must stay between needs_work_folder and path_check.
  return {.name = "Write",
          .catalog_entry = &write_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<file::WriteTool>,
          .needs_work_folder = true,
          .writes_files = true,
          .path_check = ToolPathCheck{"Write", permissions::PathAccessOp::Write},
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 3}};
}

// Edit reads the file too, but its path is checked once, as a write. That is the stricter test in
// an additional directory, where check_path_access allows reads outright and may ask about writes.
ToolDescriptor edit_tool_descriptor() {
  return {.name = "Edit",
          .catalog_entry = &edit_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<file::EditTool>,
          .needs_work_folder = true,
          .writes_files = true,
          .path_check = ToolPathCheck{"Edit", permissions::PathAccessOp::Write},
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 4}};
}

ToolDescriptor grep_tool_descriptor() {
  // make_tool is stored as a function pointer, so building a descriptor creates no tool object.
  return {.name = "Grep",
          .catalog_entry = &grep_tool_entry,
          .scope = ToolScope::Global,
          .make_global_tool = &make_tool<file::GrepTool>,
          .needs_work_folder = true,
          .path_check = ToolPathCheck{"grep_content", permissions::PathAccessOp::Read},
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 6, .explore = 1}};
}

}  // namespace tarvo::runtime::tools
