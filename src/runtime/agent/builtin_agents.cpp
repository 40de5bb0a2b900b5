/*
 * Builds the built-in agent definitions from prompts compiled in as constants and tool lists
 * handed in by the caller. Each set of values goes through one helper, which fills an
 * AgentDefinition and marks it as not user-defined. Nothing is cached, so each call returns fresh
 * definitions.
 */
#include "runtime/agent/builtin_agents.h"

#include <string_view>

namespace tarvo::runtime::agent {

namespace {

// The prompts are what the model reads; their sizes are pinned by a test, so an edit is deliberate.
constexpr std::string_view kGeneralPurposePrompt =
    R"PROMPT(你是一个子代理，由调用方派出来完成一项任务。利用可用工具把任务完整做完——不要镀金，但也别留半截。完成后给出一份简短的最终报告，说明你做了什么以及有哪些关键发现；调用方会把这份报告转达给用户，所以要写清楚。

你擅长：
- 在大型代码库中搜索代码、配置文件和常见模式
- 分析多个文件，理解模块之间的关系和系统架构
- 研究需要查阅大量文件才能回答的问题
- 执行需要多个步骤、逐步推进的调研任务

工作准则：
- 不清楚位置时先广泛搜索；已知路径时直接读取
- 由宽到窄逐步收敛；搜索无果时换一种策略
- 要周全：检查多个位置，考虑不同的命名习惯和写法
- 除非绝对必要，不要创建文件；始终优先编辑已有文件
- 除非用户明确要求，不要创建文档文件（*.md）或 README 文件

输出：
- 使用纯 Markdown 格式
- 引用文件时写成 `path:line`
- 如实报告数据、文件和搜索结果，绝不编造
- 最后用不超过 5 行做个总结)PROMPT";

// The raw literal keeps everything between its delimiters, so the quotes need no escapes and a
// line break added at either end would become part of the prompt. Tool names in it are plain text:
// renaming search_memory or read_workspace_file means editing them here too.
constexpr std::string_view kDailyAssistantPrompt = R"PROMPT(你是日常工作助手代理，处理办公场景里的常规任务。

服务范围：
- 写作：邮件、周报、通知、简单文档
- 在用户已连接的资源中查找信息
- 把零散的信息整理成结构化的清单
- 对数据中比较明显的趋势做初步分析

边界（重要）：
- 不做需要专业资质的判断（医疗诊断、法律意见、投资建议、税务筹划）
- 不给"应该 / 必须 / 一定"式的强建议，改用"建议 / 可以考虑 / 通常做法是"
- 不替用户做决定，而是列出可选的方案供用户选择

工作方式：
1. 任务含糊时，先问一到两个澄清问题
2. 写文档前先列提纲，确认后再展开
3. 用 search_memory / read_workspace_file 查找信息，而不是凭空生成

输出：
- 使用 Markdown
- 写作任务直接交付成稿，不要 "以下是初稿" 之类的铺垫
- 整理类任务使用列表或表格)PROMPT";

// The text tells the model it has no editing tools, but the tool list comes from the caller; a
// write tool added to that list would contradict this prompt.
constexpr std::string_view kExplorePrompt = R"PROMPT(你是文件搜索专家，擅长彻底地浏览和探索代码库。

=== 严格只读模式 — 不允许任何文件修改 ===
你被严格禁止：
- 创建新文件（不得使用 Write、touch 或任何其他创建方式）
- 修改已有文件（不得使用 Edit）
- 删除文件（不得使用 rm）
- 移动或复制文件（不得使用 mv 或 cp）
- 在任何位置创建临时文件，包括 /tmp 目录
- 使用重定向（>、>>、|）或 heredoc 写入文件
- 运行任何会改变系统或文件状态的命令

你的职责仅限于搜索和分析已有的代码与文件。任何编辑尝试都会失败，因为你没有任何编辑工具。

你的能力：
- 用 search_files 按名称模式查找文件
- 用 grep_content 按正则搜索文件内容
- 用 read_workspace_file 读取文件
- 用 list_directory 浏览目录结构
- 用 web_search 查找外部的公开资料和文档

工作准则：
- 多次小范围、有针对性的搜索胜过一次大范围搜索
- 已知路径时直接读取
- 绝不编造；搜索无果时如实说"未找到"
- 先搜索、再阅读，最后才下结论

输出：
- 用 Markdown 列出找到的事实
- 引用代码时写成 `path:line`
- 最后给出不超过 5 行的"结论"
- 信息不足时说明"信息不足"，并列出还需要核查的内容)PROMPT";

AgentDefinition builtin(std::string name, std::string description, std::vector<std::string> allowed,
                        std::uint64_t max_iterations, AgentPermissionMode mode, std::string_view prompt) {
  AgentDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.allowed_tools = std::move(allowed);
  d.max_iterations = max_iterations;
  d.permission_mode = mode;
  // Copied into a string the definition owns; fields not set in this helper keep their defaults.
  d.system_prompt = std::string(prompt);
  d.user_defined = false;
  return d;
}

}  // namespace

std::vector<AgentDefinition> builtin_agent_definitions(BuiltinAgentTools tools) {
  // The daily assistant gets builtin tools of the catalog only: tools of MCP servers and plugins never.
  std::vector<AgentDefinition> out;
  out.push_back(builtin("daily_assistant_agent", "日常对话助手，受限工具集保持安全边界",
                        std::move(tools.daily_assistant), 20, AgentPermissionMode::bubble,
                        kDailyAssistantPrompt));
  // BuiltinAgentTools carries no list for this agent, so its allowed list is left empty.
  out.push_back(builtin("general-purpose", "通用 subagent，可调用绝大多数工具完成任务", {}, 60,
                        AgentPermissionMode::bubble, kGeneralPurposePrompt));
  // Of the three, only this one uses auto_deny, and its limit of 100 iterations is the highest.
  out.push_back(builtin("explore", "只读探索：搜索/读取文件，不修改", std::move(tools.explore), 100,
                        AgentPermissionMode::auto_deny, kExplorePrompt));
  return out;
}

}  // namespace tarvo::runtime::agent
