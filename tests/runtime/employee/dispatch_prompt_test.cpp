/*
 * Compares whole dispatch prompts, byte for byte, with the text expected from an employee record,
 * a skill index and an optional template snapshot on disk. The fixture holds the skill index and a
 * temporary home; the tests fill these and then call build, which hands both to
 * build_employee_dispatch_prompt. Where only the work section matters, work_of cuts it out of the
 * same prompt. A stamped snapshot is a file under the folder of emp-1, so it stays in force for
 * later builds in the same test until it is stamped again.
 */
#include "runtime/employee/dispatch_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "runtime/employee/template_store.h"
#include "support/test_home.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ends right after the description's line break. The record's own extra text comes next, then a
// line break and the task line, so an employee without extra text shows an empty line there.
constexpr const char* kHead = "你现在是「小周」（周报助理）。\n每周汇总\n";
// Starts with two line breaks, which keeps one empty line before the closing sentence whatever
// section comes last.
constexpr const char* kEnd = "\n\n请立即开始按职责执行，不要等待用户额外指示。";

class DispatchPrompt : public ::testing::Test {
 protected:
  static EmployeeRecord employee() {
    EmployeeRecord r;
    r.id = "emp-1";
    r.name = "小周";
    r.role = "周报助理";
    r.description = "每周汇总";
    // A JSON null gives no resource lines, so tests that compare the full prompt see only what
    // they add themselves.
    r.resource_config = nullptr;
    return r;
  }
  void add_skill(std::string id, std::string name,
                 plugin::skill::SkillScope scope = plugin::skill::SkillScope::User) {
    plugin::skill::LoadedSkill skill;
    // The id is copied here because the last statement moves it into the map key.
    skill.id = id;
    skill.name = std::move(name);
    skill.scope = scope;
    skills_[std::move(id)] = std::move(skill);
  }
  // Writes the snapshot where the builder looks for the employee with id emp-1, the id that
  // employee() sets. Opening the stream truncates, so a second call replaces the first snapshot,
  // and the temporary stream closes at the end of the statement, before a build can read the file.
  void stamp(const TemplateSnapshot& snapshot) {
    const fs::path file = employee_template_snapshot_path(employees() / "emp-1");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << template_snapshot_text(snapshot);
  }
  fs::path employees() const { return tmp_.path() / "employees"; }
  std::string build(const EmployeeRecord& r, std::optional<std::string> catchup = std::nullopt,
                    std::optional<std::string> extra = std::nullopt, std::string task = "[按需派活]") {
    return build_employee_dispatch_prompt(r, task, catchup, extra, employees(), skills_);
  }
  // The prompt's work section lines, without the heading.
  std::string work_of(const EmployeeRecord& r) {
    // Relies on the prompt ending with kEnd and on nothing standing between the work section and
    // that ending. Sizes are in bytes, as find and substr count them, so the Chinese text needs no
    // special care. A prompt without the heading gives an empty string.
    const std::string prompt = build(r);
    const std::string heading = "\n\n【本次工作配置】\n";
    auto start = prompt.find(heading);
    if (start == std::string::npos) return {};
    start += heading.size();
    return prompt.substr(start, prompt.size() - std::string(kEnd).size() - start);
  }

  testing::TempDir tmp_;
  plugin::skill::SkillIndex skills_;
};

TEST_F(DispatchPrompt, TheMinimalPromptIsExact) {
  EXPECT_EQ(build(employee()), std::string(kHead) + "\n[按需派活]" + kEnd);
  auto r = employee();
  r.system_prompt_extra = "多用表格";
  // The seconds are dropped and not rounded: 01:00:59 is shown as 01:00.
  EXPECT_EQ(build(r, "（补跑）", " \n\t", cron_dispatch_task_line(*parse_rfc3339("2025-03-01T01:00:59Z"))),
            std::string(kHead) + "多用表格\n[定时触发] 触发时间：2025-03-01 01:00 UTC\n（补跑）" + kEnd)
      << "blank extra instructions add nothing, the note follows one line break";
  // Extra instructions are trimmed at both ends and set off by an empty line, unlike the catch-up
  // note.
  EXPECT_EQ(build(r, std::nullopt, "  先看群消息 "),
            std::string(kHead) + "多用表格\n[按需派活]\n\n先看群消息" + kEnd);
}

TEST_F(DispatchPrompt, TwoSkillsAndOneUnresolvedIdAreListedInOrder) {
  add_skill("user:weekly-writer", "weekly-writer");
  add_skill("global:chart", "chart", plugin::skill::SkillScope::Global);
  add_skill("user:chart", "chart", plugin::skill::SkillScope::User);
  auto r = employee();
  r.default_skill_id = "weekly-writer";
  // Covers each way an id can resolve: global:chart matches as an absolute id, the empty id is
  // skipped, and weekly-writer matches by name. That last one and user:weekly-writer both lead to
  // the default skill, which is listed once and first. Only ghost ends up in the line of unusable
  // ids.
  r.skill_ids = {"global:chart", "", "weekly-writer", "ghost", "user:weekly-writer"};
  EXPECT_EQ(build(r),
            std::string(kHead) +
                "\n[按需派活]\n\n【本次工作配置】\n"
                "- 可用技能：\n"
                "  · weekly-writer（skill_id=\"user:weekly-writer\"）（默认，第一步请加载）\n"
                "  · global:chart\n"
                "  请用 Skill 工具按需加载（参数 skill_id），首先加载 user:weekly-writer。\n"
                "- 技能配置不可用：ghost（未解析到已注册的绝对 skill_id，不要使用这些短 ID 调用 Skill）" +
                kEnd);

  // With a single resolved skill the one-line form is used, and that skill counts as the default
  // although none is set.
  r.default_skill_id.reset();
  r.skill_ids = {"chart"};  // by name: the first scope wins
  EXPECT_EQ(work_of(r),
            "- 默认技能：chart —— 第一步请使用 Skill 工具（参数 skill_id=\"user:chart\"）加载工作流");
}

TEST_F(DispatchPrompt, AStampedSnapshotWinsWhereItsValuesAreNotEmpty) {
  add_skill("s-tpl", "tpl-skill");
  add_skill("s-own", "own-skill");
  auto r = employee();
  r.system_prompt_extra = "own extra";
  r.skill_ids = {"s-own"};
  TemplateSnapshot snapshot;
  snapshot.template_id = "tpl";
  snapshot.version = "1";
  snapshot.name = "t";
  stamp(snapshot);
  // The snapshot's extra text and default skill are still empty here, so the record's own values
  // show through.
  EXPECT_EQ(build(r), std::string(kHead) +
                          "own extra\n[按需派活]\n\n【本次工作配置】\n- 默认技能：s-own —— "
                          "第一步请使用 Skill 工具（参数 skill_id=\"s-own\"）加载工作流" +
                          kEnd);
  snapshot.system_prompt_extra = "template extra";
  // The template's default skill does not replace the record's list but goes ahead of it: s-tpl
  // first, then s-own. Two skills switch the output to the list form.
  snapshot.default_skill_id = "s-tpl";
  stamp(snapshot);
  EXPECT_EQ(
      build(r),
      std::string(kHead) +
          "template extra\n[按需派活]\n\n【本次工作配置】\n- 可用技能：\n  · s-tpl（默认，第一步请加载）\n"
          "  · s-own\n  请用 Skill 工具按需加载（参数 skill_id），首先加载 s-tpl。" +
          kEnd);

  struct Case {
    json requires_attachment;
    std::string count_and_kind;  // empty: no note
  };
  // Any value but null asks for a file. A bound that is missing or not a number counts as 1, so
  // min -2 with max "3" gives "-2–1"; equal bounds collapse to one number. An accept that is not a
  // string falls back to the general wording.
  const std::vector<Case> cases = {
      {{{"accept", ".xlsx"}, {"min", 1}, {"max", 3}}, "1\u20133 份 .xlsx 格式的文件"},
      {true, "1 份 所需文件"},
      {false, "1 份 所需文件"},
      {{{"min", -2}, {"max", "3"}, {"accept", 5}}, "-2\u20131 份 所需文件"},
      {{{"min", 2}, {"max", 2}}, "2 份 所需文件"},
      {nullptr, ""},
  };
  // Clearing the skills removes the work section, and the fresh snapshot drops the template's
  // extra text, so the attachment note is the only part that varies.
  r.skill_ids.clear();
  snapshot = TemplateSnapshot{};
  snapshot.template_id = "tpl";
  snapshot.version = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requires_attachment.dump());
    snapshot.requires_attachment = c.requires_attachment;
    stamp(snapshot);
    std::string note;
    if (!c.count_and_kind.empty())
      note = "\n\n【附件】本次派活没有附带文件。请第一步用友好的语气引导用户把 " + c.count_and_kind +
             " 拖入对话框（或粘贴附件、点击 + 按钮），看到附件成功显示后再开始正式工作。"
             "引导时不要让用户感到突兀，先简短问候并说明你将做什么。";
    EXPECT_EQ(build(r), std::string(kHead) + "own extra\n[按需派活]" + note + kEnd);
  }
}

// A template id selects which config members get their own lines. An unknown id, a config that is
// not an object, or one that yields no line is printed as raw JSON with its keys sorted; an empty
// object prints nothing.
TEST_F(DispatchPrompt, ResourceConfigIsRenderedByItsTemplate) {
  // The template text is cut at 60 characters, not bytes: sixty alone passes whole, while 周 plus
  // sixty makes 61 and keeps 周, 59 x and an ellipsis.
  const std::string sixty(60, 'x');
  struct Case {
    std::optional<std::string> template_id;
    json config;
    std::string lines;  // the work section, empty for none
  };
  // Entries of the wrong type are skipped one by one. Of the six knowledge sources the number 7 is
  // dropped, which leaves five; the first three are named and an ellipsis stands for the rest. The
  // keyword 3 is dropped too, but the empty keyword stays and leaves a trailing separator. A
  // source list without a usable entry, such as [1], loses its count line yet keeps the search
  // hint.
  const std::vector<Case> cases = {
      {std::nullopt, json::object(), ""},
      {std::nullopt, {{"x", 1}}, R"(- 资源配置：{"x":1})"},
      {"other", {{"b", {1, 2}}, {"a", "t"}}, R"(- 资源配置：{"a":"t","b":[1,2]})"},
      {"builtin:tessily", true, "- 资源配置：true"},
      {"builtin:morvane",
       {{"groupMatch", {{"maxGroups", 50}}}},
       R"(- 资源配置：{"groupMatch":{"maxGroups":50}})"},
      {"builtin:morvane",
       {{"groupMatch", {{"keywords", {"售后", 3, ""}}, {"exclude", json::array()}, {"maxGroups", 8}}},
        {"responseStyle", "friendly"},
        {"summaryCron", "0 9 * * 1"},
        {"greeting", "  你好 "},
        {"closing", "   "},
        {"escalationKeywords", {"人工"}},
        {"techKeywords", "不是数组"},
        {"knowledgeSources",
         {{{"originalName", "a.pdf"}},
          {{"path", "/k/b.md"}},
          7,
          {{"originalName", "c.txt"}},
          {{"path", "d"}},
          {{"path", "e"}}}}},
       "- 群关键词：售后、\n- 最多监听群数：8\n- 响应风格：亲切\n- 汇总频率：0 9 * * 1\n"
       "- 知识库（5 份）：a.pdf、/k/b.md、c.txt…\n- 开场白：你好\n- 转人工关键词：人工\n"
       "- 知识库：已切片入 cognitive memory。请用 `memory_search` 检索答案，必须传 `category=\"fact\"` 和 "
       "`tag=\"knowledge:emp-1\"` 两个参数以仅检索本员工的知识，不要直接读 knowledgeSources[].path 全文。"},
      {"builtin:vidorra",
       {{"greeting", "hi"}, {"responseStyle", "concise"}, {"summaryCron", "off"}, {"knowledgeSources", {1}}},
       "- 响应风格：简洁\n- 汇总频率：不汇总\n"
       "- 知识库：已切片入 cognitive memory。请用 `memory_search` 检索答案，必须传 `category=\"fact\"` 和 "
       "`tag=\"knowledge:emp-1\"` 两个参数以仅检索本员工的知识，不要直接读 knowledgeSources[].path 全文。"},
      {"builtin:tessily",
       {{"monitoringTargets", json::array()}},
       "- 监听目标：（未配置，将在对话中由你协助补全）"},
      {"builtin:tessily",
       {{"monitoringTargets",
         {{{"name", " A "}}, {{"url", "u"}}, {{"name", ""}}, "x", {{"name", "N"}, {"url", "U"}}}}},
       "- 监听目标（3 个）：A；u；N（U）"},
      {"builtin:quarnel",
       {{"scope", ""}},
       "- 钉钉多维表：（未配置，将在对话中由你协助补全分享链接）\n- 写入范围："},
      {"builtin:quarnel",
       {{"baseId", "B"}, {"tableId", "T"}, {"fieldMapping", {{"z", "列Z"}, {"a", {{"k", 1}}}}}},
       "- 钉钉多维表：baseId=B · tableId=T\n- 字段映射：a→{\"k\":1}、z→列Z"},
      {"builtin:quarnel",
       {{"baseId", "B"}},
       "- 钉钉多维表：baseId=B（tableId 未指定，请在对话中向用户确认子表名）"},
      {"builtin:quarnel",
       {{"shareUrl", "https://s"}},
       "- 钉钉多维表链接：https://s（请解析 baseId/tableId）"},
      {"builtin:pelunor",
       {{"template", sixty}, {"watchGroups", {1, "群A", "群B"}}, {"scope", "本周"}, {"language", "zh"}},
       "- 周报模板：" + sixty + "\n- 监听群：群A、群B\n- 汇总范围：本周"},
      {"builtin:pelunor",
       {{"template", "周" + sixty}, {"language", "en"}},
       "- 周报模板：周" + sixty.substr(0, 59) + "…\n- 输出语言：en"},
      {"builtin:pelunor",
       {{"template", "  "}, {"language", "zh"}},
       R"(- 资源配置：{"language":"zh","template":"  "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto r = employee();
    r.template_id = c.template_id;
    r.resource_config = c.config;
    EXPECT_EQ(work_of(r), c.lines);
  }
}

}  // namespace
}  // namespace tarvo::runtime::employee
