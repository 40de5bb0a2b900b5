/*
 * Checks how a turn finds the skills it should offer and turns them into prompt text. The first
 * group calls the helpers directly: tool availability, reference collection, reminder and section
 * rendering, and the workspace scan. The second group runs whole turns, where references are
 * collected, resolved to ids by the host, reduced to distinct ids and then either rendered into
 * the dynamic context or refused when the Skill tool is unavailable. Both groups share one
 * fixture, whose temporary `ws` folder stands for the workspace.
 */
#include "runtime/chat/turn_skills.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Names = std::set<std::string>;
using Texts = std::vector<std::string>;

// Tool definitions come in two shapes, a top-level name or a name nested under "function", and the
// helpers have to read both.
json named(const std::string& name) { return json{{"name", name}}; }
json function_named(const std::string& name) { return json{{"function", {{"name", name}}}, {"type", "function"}}; }

class TurnSkillsContext : public testing::TurnFixture {
 protected:
  // An empty relative path puts SKILL.md in the workspace root itself.
  void skill(const fs::path& relative) { tarvo::testing::write_text_file(root() / relative / "SKILL.md", "---\n"); }
  fs::path root() const { return dir_.path() / "ws"; }
  std::string at(const std::string& relative) const { return (root() / relative).string(); }
  tarvo::testing::TempDir dir_;
};

TEST_F(TurnSkillsContext, SkillToolAvailability) {
  // The tool counts as available when it is defined and, if an allowed set is given, also named in
  // that set. No set at all means no restriction, which differs from a set lacking the name.
  struct Case {
    const char* label;
    std::vector<json> defs;
    std::optional<Names> allowed;
    bool expected;
  } cases[] = {
      {"top-level name", {named("Read"), named("Skill")}, std::nullopt, true},
      {"function name", {function_named("Skill")}, std::nullopt, true},
      {"allowed set lets it through", {named("Skill")}, Names{"Skill", "Read"}, true},
      {"hidden by the allowed set", {named("Skill")}, Names{"Read"}, false},
      {"allowed but not defined", {named("Read")}, Names{"Skill"}, false},
      {"no definitions", {}, std::nullopt, false},
      {"name not a string", {json{{"name", 5}}, json{{"function", "Skill"}}}, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_tool_available(c.defs, c.allowed), c.expected) << c.label;
}

TEST_F(TurnSkillsContext, ReferencesQueuedFirstThenUserEachOnce) {
  // The queued texts give b, a, then a again; the user text gives c, then b again. Keeping first
  // appearances leaves b, a, c.
  const Texts queued = {"use [b](skill_id:/s/b) and [a](skill_id:/s/a)", "again [a](skill_id:/s/a)"};
  const std::string user = "[c](skill_id:/s/c) [b](skill_id:/s/b)";
  EXPECT_EQ(collect_selected_skill_refs(queued, user), (Texts{"/s/b", "/s/a", "/s/c"}));
  EXPECT_TRUE(collect_selected_skill_refs({}, "no links here").empty());
}

TEST_F(TurnSkillsContext, AvailableToolsReminderSortedAndDistinct) {
  // Five definitions yield three names: the second Read collapses into the first, and the object
  // without a name is skipped.
  const std::vector<json> defs = {named("Read"), function_named("Glob"), named("Read"), json{{"x", 1}},
                                  named("Write")};
  EXPECT_EQ(render_available_tools_reminder(defs, std::nullopt),
            Texts{"<system-reminder>\nAvailable tools: Glob, Read, Write\n</system-reminder>"});
  EXPECT_EQ(render_available_tools_reminder(defs, Names{"Read", "Glob"}),
            Texts{"<system-reminder>\nAvailable tools: Glob, Read\n</system-reminder>"});
  // With no name left the result is an empty list, not a reminder with nothing after the colon.
  EXPECT_TRUE(render_available_tools_reminder(defs, Names{"Nothing"}).empty());
  EXPECT_TRUE(render_available_tools_reminder({}, std::nullopt).empty());
}

TEST_F(TurnSkillsContext, SelectedSkillsSectionQuotesIdsAsJson) {
  EXPECT_EQ(render_selected_skills_section({}), "");
  const std::string text = render_selected_skills_section({"/s/a", "/s/\"q\""});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[本轮显式选择技能]\n用户本轮显式选择了 2 个技能。", 0), 0u) << text;
  EXPECT_NE(text.find("同一 run 的后续 iteration 不要重复调用。\n- Skill({ skill_id: \"/s/a\" })\n"
                      "- Skill({ skill_id: \"/s/\\\"q\\\"\" })\n"),
            std::string::npos)
      << text;
  // Text that cannot be written as JSON becomes an empty string rather than breaking the turn.
  EXPECT_NE(render_selected_skills_section({std::string("\xff\xfe")}).find("- Skill({ skill_id: \"\" })\n"),
            std::string::npos);
  // The error joins the ids as plain text, without the JSON quoting used in the section.
  EXPECT_EQ(selected_skills_unavailable_error({"/s/a", "/s/b"}),
            "selected skills require the unavailable Skill tool: /s/a, /s/b");
}

TEST_F(TurnSkillsContext, RootAgentsAndSkillsFoldersSortedOnce) {
  skill("");
  skill(".agents/skills/zeta");
  skill("skills/alpha");
  fs::create_directories(root() / "skills" / "no-skill-file");
  fs::create_directories(root() / "skills" / "file-not-folder");
  fs::create_directories(root() / "skills" / "file-not-folder" / "SKILL.md");  // a folder, not a file
  // The link leads to a folder with a valid SKILL.md, yet the expected list names alpha once and
  // `linked` not at all.
  fs::create_directory_symlink(root() / "skills" / "alpha", root() / "skills" / "linked");
  // The root sorts first as a prefix of the others, and ".agents" precedes "skills" because a dot
  // sorts before letters.
  EXPECT_EQ(workspace_skill_dirs(root().string(), std::nullopt),
            (Texts{root().string(), at(".agents/skills/zeta"), at("skills/alpha")}));

  const std::string section = render_workspace_skills_section(root().string(), std::nullopt);
  EXPECT_EQ(section.rfind("\n\n[当前工作区技能]\n当前工作区存在只读 SKILL.md，", 0), 0u) << section;
  EXPECT_NE(section.find("的 skills 目录。\n- " + root().string() + "\n- " + at(".agents/skills/zeta") + "\n- " +
                         at("skills/alpha") + "\n"),
            std::string::npos)
      << section;
}

TEST_F(TurnSkillsContext, AuthorizedWorkspaceWinsAndEmptyGivesNothing) {
  skill("skills/one");
  // The authorized workspace replaces the other path completely: `elsewhere` does not exist, and
  // the skill under the root is still not picked up as a fallback.
  EXPECT_EQ(render_workspace_skills_section(root().string(), (dir_.path() / "elsewhere").string()), "");
  EXPECT_EQ(workspace_skill_dirs("/nowhere", root().string()), Texts{at("skills/one")});
  EXPECT_EQ(render_workspace_skills_section((dir_.path() / "missing").string(), std::nullopt), "");
}

TEST_F(TurnSkillsContext, AtMostTwelveInSortedOrder) {
  // Two-digit names make text order equal number order, so s02 comes before s10.
  for (int i = 0; i < 20; ++i) skill(fmt::format("skills/s{:02}", i));
  const Texts dirs = workspace_skill_dirs(root().string(), std::nullopt);
  ASSERT_EQ(dirs.size(), 12u);
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  for (const auto& d : dirs) EXPECT_EQ(d.rfind(at("skills/s"), 0), 0u) << d;
}

TEST_F(TurnSkillsContext, SkillsTextJoin) {
  // The blank line appears only between two non-empty parts, so a missing part leaves no stray
  // newlines.
  EXPECT_EQ(join_skills_text("W", "L"), "W\n\nL");
  EXPECT_EQ(join_skills_text("", "L"), "L");
  EXPECT_EQ(join_skills_text("W", ""), "W");
  EXPECT_EQ(join_skills_text("", ""), "");
}

}  // namespace
}  // namespace tarvo::runtime::chat

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::answer_step;

TEST_F(TurnSkillsContext, SelectedSkillsResolvedOnceAndOffered) {
  host_->tool_defs.push_back(json{{"name", "Skill"}});
  // Two references share id-a, so removing repeated references is not enough; the resolved ids
  // have to be made distinct as well.
  host_->skill_ids = {{"/s/a", "id-a"}, {"/s/a2", "id-a"}, {"/s/b", "id-b"}};
  TurnRequest r = request("[a](skill_id:/s/a) [b](skill_id:/s/b) [none](skill_id:/s/none)");
  QueuedTurnMessage queued;
  queued.text = "first [b](skill_id:/s/b) [a2](skill_id:/s/a2)";
  r.queued_messages.push_back(queued);
  host_->steps = {answer_step("ok")};
  auto result = run(std::move(r));
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");

  std::vector<std::string> resolved;
  // The prefix "resolve_selected_skill:" is 23 characters long, so the rest is the reference.
  for (const auto& c : host_->calls())
    if (c.rfind("resolve_selected_skill:", 0) == 0) resolved.push_back(c.substr(23));
  // The queued message comes first with b and a2, then the request adds a and none. Its b was
  // already collected and is not resolved a second time.
  EXPECT_EQ(resolved, (std::vector<std::string>{"/s/b", "/s/a2", "/s/a", "/s/none"}));
  const std::string context = host_->requests().at(0).dynamic_context;
  EXPECT_NE(context.find("用户本轮显式选择了 2 个技能。"), std::string::npos) << context;
  // Four resolved references end as two skills: b gives id-b, a2 gives id-a, a repeats id-a, and
  // none has no id. The order is that of first appearance.
  EXPECT_NE(context.find("- Skill({ skill_id: \"id-b\" })\n- Skill({ skill_id: \"id-a\" })\n"), std::string::npos)
      << context;
}

TEST_F(TurnSkillsContext, SelectedSkillsWithoutSkillToolRefuseTheTurn) {
  struct Case {
    const char* label;
    std::vector<json> defs;
    std::optional<std::set<std::string>> allowed;
  } cases[] = {
      {"no Skill tool", {json{{"name", "Read"}}}, std::nullopt},
      {"hidden by the allowed set", {json{{"name", "Skill"}}}, std::set<std::string>{"Read"}},
  };
  for (const auto& c : cases) {
    // A new host per case keeps calls, errors and stored messages of the previous case out of
    // these checks.
    host_ = std::make_shared<testing::ScriptedHost>();
    host_->tool_defs = c.defs;
    host_->overrides.allowed_tool_names = c.allowed;
    host_->skill_ids = {{"/s/a", "id-a"}, {"/s/b", "id-b"}};
    auto result = run(request("[a](skill_id:/s/a) [b](skill_id:/s/b)"));
    // The outer value says the run finished and the inner one holds its outcome, so this expects a
    // finished turn that failed.
    ASSERT_TRUE(result && !*result) << c.label;
    // The message lists resolved ids, not the reference paths, so resolving happens before the
    // refusal.
    EXPECT_EQ(result->error().message(), "selected skills require the unavailable Skill tool: id-a, id-b") << c.label;
    // The refusal comes before any model step, and the conversation still receives one error and a
    // fixed reply as its last stored message.
    EXPECT_FALSE(host_->called("run_llm_step")) << c.label;
    ASSERT_EQ(host_->assistant_errors().size(), 1u) << c.label;
    EXPECT_EQ(host_->assistant_errors()[0]->kind, storage::file_store::MessageErrorKind::ExecutionError);
    EXPECT_EQ(host_->stored().back(), std::string("assistant:") + kSelectedSkillsUnavailableReply) << c.label;
  }
}

TEST_F(TurnSkillsContext, UnresolvedReferencesDoNotNeedTheSkillTool) {
  // The reference has no entry in skill_ids, so nothing is selected after resolving: the turn runs
  // normally and the context gets no section for selected skills.
  host_->steps = {answer_step("ok")};
  auto result = run(request("[x](skill_id:/s/unknown)"));
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_EQ(host_->requests().at(0).dynamic_context.find("本轮显式选择技能"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::chat
