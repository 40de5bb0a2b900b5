// The Skill tool over real skill folders: input checks, the rendered instructions and the
// context-modifier message, disabled and unknown skills, the throttled refresh and the description.
#include "runtime/tools/builtin/skill/skill_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "runtime/tools/builtin/skill/skill_tool_harness.h"

namespace tarvo::runtime::tools::builtin::skill {
using LoadSkillTool = SkillTool;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace std::chrono_literals;
using testing::SkillHarness;

// A successful result gives the fixed text "(no error)", so a comparison with an expected failure
// fails readably and error() is not read from a result that holds none.
std::string error_text(const ToolCallResult& result) {
  return result ? std::string("(no error)") : tool_error_text(result.error());
}

// A monotonic clock a test sets to any reading, earlier ones included.
class SetClock final : public async::Clock {
 public:
  // The same mutex guards now() and set(), so a reading taken on another thread sees either the
  // old or the new time.
  MonoTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // Completes at once: this time moves only through set(), so a real wait for a deadline might
  // never end.
  async::Task<void> sleep_until(MonoTime) override { co_return; }
  // Counts from the same 1000-hour base that now_ starts with, so set(0ms) restores the initial
  // reading. The value is assigned, not advanced, which is what lets a test step backwards.
  void set(std::chrono::milliseconds since_start) {
    std::lock_guard lock(mutex_);
    now_ = MonoTime(std::chrono::hours(1000) + since_start);
  }

 private:
  mutable std::mutex mutex_;
  MonoTime now_{std::chrono::hours(1000)};
};

// The fixture hides the tool class of the same name inside this unnamed namespace, so the tool
// itself is spelled through the alias LoadSkillTool, declared before the hiding starts. The
// harness supplies the registry, enablement, refresher and context.
class SkillTool : public SkillHarness {
 protected:
  // Each call builds a new tool over the same registry, refresher and clock, so changes made to
  // those by a test are seen by the next tool.
  LoadSkillTool tool() { return LoadSkillTool(registry_, enablement_, refresher_, clock_); }
  ToolCallResult call(const LoadSkillTool& t, json input) { return run(t.call(std::move(input), context_)); }
  // The temporary tool lives until the end of the full expression, and run() has finished the task
  // by then. A test that needs one tool across several calls must hold it and use the overload
  // above.
  ToolCallResult call(json input) { return call(tool(), std::move(input)); }
  std::string id_of(const std::string& folder) const { return (user_root_ / folder).string(); }
  SetClock clock_;
};

TEST_F(SkillTool, RefusesInputWithoutAUsableSkillId) {
  // Absent, blank, wrongly typed, misspelled and non-object inputs share one message. The
  // camelCase case carries a path in the usual form, so only its key can be at fault.
  const std::vector<json> inputs = {json::object(), json{{"skill_id", "   "}}, json{{"skill_id", 5}},
                                    json{{"skillId", id_of("a")}}, json("not an object")};
  for (const auto& input : inputs) {
    EXPECT_EQ(error_text(call(input)), "tool execution failed: Missing required field: skill_id") << input.dump();
  }
}

TEST_F(SkillTool, RefusesIdsThatAreNotSkillFolders) {
  fs::create_directories(user_root_ / "empty");
  const std::vector<std::string> ids = {"find-skills", "skills/find-skills", (user_root_ / "empty").string(),
                                        (user_root_ / "missing").string()};
  for (const auto& id : ids) {
    // The id is sent with blanks around it while the expected message holds it bare, so trimming
    // has to come before the look-up and the report.
    EXPECT_EQ(error_text(call({{"skill_id", "  " + id + " "}})),
              "tool execution failed: Unknown or unavailable skill: " + id +
                  ". skill_id must be a registered absolute skill directory")
        << id;
  }
  // None of these ids may cost a refresh, not even the existing folder without a skill in it.
  EXPECT_EQ(refresher_->calls, 0);
}

TEST_F(SkillTool, LoadsTheSubstitutedBodyAsAContextModifierMessage) {
  user_skill("report", "writes reports", "Dir ${TARVO_SKILL_DIR} session ${TARVO_SESSION_ID} args [$ARGUMENTS]",
             "metadata:\n  label: 周报助手\n");
  // The skill must be on disk before the scan, which is what brings it into the registry.
  scan();
  const std::string id = id_of("report");
  // The id names the folder through a path that is not canonical.
  auto result = call({{"skill_id", (user_root_ / "." / "report" / "").string()}, {"args", "Q3 sales"}});
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->tool_name, "Skill");
  EXPECT_EQ(result->content, "Launching skill: report");
  // The data reports the registered id, not the path as typed, and takes the display name from the
  // metadata label rather than from the skill's name.
  EXPECT_EQ(result->data, (json{{"display_name", "周报助手"}, {"skill_id", id}}));
  const std::string body = "Dir " + id + " session conv-skill args [Q3 sales]";
  ASSERT_TRUE(result->context_modifier_message);
  EXPECT_EQ(result->context_modifier_message->role, "user");
  EXPECT_EQ(result->context_modifier_message->tool_call_id, std::optional<std::string>("call-7"));
  EXPECT_EQ(result->context_modifier_message->content,
            "## report (" + id + ")\n\nBase directory for this skill: " + id + "\n\n" + body);
  // loaded_bodies is read under the registry's own mutex. It holds the body after substitution,
  // without the heading and base directory that the message puts in front.
  std::lock_guard lock(registry_->mutex);
  EXPECT_EQ(registry_->loaded_bodies.at(id), body);
}

TEST_F(SkillTool, ArgumentsThatAreNotTextSubstituteAsEmpty) {
  user_skill("echo", "echoes", "[$ARGUMENTS]");
  scan();
  for (const json& args : {json(42), json::array({"a"}), json(nullptr), json(true)}) {
    auto result = call({{"skill_id", id_of("echo")}, {"args", args}});
    ASSERT_TRUE(result) << error_text(result);
    // Cuts out what follows the last blank line, which is the body because this body has no blank
    // line of its own. "[$ARGUMENTS]" must come out as "[]", so neither 42 nor null leaves any
    // text behind.
    EXPECT_EQ(result->context_modifier_message->content.substr(result->context_modifier_message->content.rfind("\n\n") + 2), "[]")
        << args.dump();
  }
}

TEST_F(SkillTool, DisabledSkillFailsAtOnceAndIsNotListed) {
  user_skill("alpha");
  user_skill("beta");
  user_skill("gamma");
  scan();
  // Disabled after the scan, so beta is known to the registry but switched off. That case is
  // refused without a refresh, and the message offers only alpha and gamma.
  disable({id_of("beta")});
  EXPECT_EQ(error_text(call({{"skill_id", id_of("beta")}})),
            "tool execution failed: Unknown or unavailable skill: " + id_of("beta") + ". Available: " + id_of("alpha") +
                ", " + id_of("gamma"));
  EXPECT_EQ(refresher_->calls, 0);
}

TEST_F(SkillTool, UnregisteredSkillFolderIsFoundByOneRefresh) {
  user_skill("alpha");
  scan();
  // Written after the scan, so the registry can learn of it only through the refresh that the call
  // triggers.
  user_skill("late", "arrived after the scan", "Late body");
  auto result = call({{"skill_id", id_of("late")}});
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->data["skill_id"], id_of("late"));
  EXPECT_EQ(refresher_->calls, 1);
}

TEST_F(SkillTool, AFailedRefreshLeavesOnlyTheRetriedLookUp) {
  user_skill("alpha");
  scan();
  user_skill("late");
  // The refresh is attempted and fails, yet the caller gets the ordinary unknown-skill message
  // with the remaining ids, not the refresher's own error.
  refresher_->failure = "load_skill_roots failed: disk gone";
  EXPECT_EQ(error_text(call({{"skill_id", id_of("late")}})),
            "tool execution failed: Unknown or unavailable skill: " + id_of("late") + ". Available: " + id_of("alpha"));
  EXPECT_EQ(refresher_->calls, 1);
}

TEST_F(SkillTool, RefreshesAtMostOncePerFiveWholeSeconds) {
  user_skill("ghost");  // a skill folder the registry never learns of: every call asks for a refresh
  refresher_->failure = "load_skill_roots failed: stays unknown";
  struct Step {
    std::chrono::milliseconds at;
    bool refreshes;
  };
  // The recorded time moves only with a refresh; a reading before it counts as too soon.
  const std::vector<Step> steps = {{0ms, true},     {3000ms, false}, {4999ms, false},
                                   {5000ms, true},  {4000ms, false}, {9999ms, false},
                                   {10000ms, true}, {10001ms, false}};
  // One tool serves all steps, so whatever it remembers carries over. After the refresh at 5000
  // ms, the 4000 ms reading lies before it and 9999 ms is only 4999 ms later, so both are too
  // soon; 10000 ms makes the full five seconds. A failed refresh counts too, as 3000 ms shows.
  LoadSkillTool shared_tool = tool();
  int expected = 0;
  for (const auto& step : steps) {
    clock_.set(step.at);
    (void)call(shared_tool, {{"skill_id", id_of("ghost")}});
    if (step.refreshes) ++expected;
    EXPECT_EQ(refresher_->calls, expected) << "at " << step.at.count() << " ms";
  }
}

TEST_F(SkillTool, DescriptionListsTheLoadableIds) {
  // With nothing scanned yet, the list of ids is replaced by a fixed phrase.
  EXPECT_TRUE(run(tool().catalog_entry()).description.ends_with("可用 skill_id：无可用专项技能。"));
  user_skill("zeta");
  user_skill("alpha");
  user_skill("off");
  scan();
  disable({id_of("off")});
  const auto entry = run(tool().catalog_entry());
  EXPECT_EQ(entry.name, "Skill");
  EXPECT_EQ(entry.result_size_limit, 16000u);
  EXPECT_TRUE(entry.capabilities.empty());
  // Ids come sorted, alpha before zeta although zeta was created first, and the disabled one is
  // left out.
  EXPECT_EQ(entry.description, skill_tool_description(id_of("alpha") + ", " + id_of("zeta")));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
