/*
 * Checks what the team tools share: a table of flags and fallback descriptions, the choice between
 * catalog entry and fallback, the reading of a required string field, and the debug text of
 * optional strings. A tool's name is the key to both the table and the catalog. The catalog is
 * state shared by the whole process, so the test that takes entries out has to put each one back.
 */
#include "runtime/tools/builtin/team/team_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/tools/builtin/team/ask_user_question.h"
#include "runtime/tools/builtin/team/send_message.h"
#include "runtime/tools/builtin/team/team_lifecycle_tools.h"
#include "runtime/tools/builtin/team/teammate_stop.h"
#include "runtime/tools/tool_catalog.h"
#include "support/checked_runtime.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;

TEST(TeamToolShape, FlagsFollowTheTable) {
  struct Case {
    const char* name;
    bool concurrency_safe;
    bool read_only;
  };
  // The two flags are independent: TaskUpdate may run alongside other calls although it isn't
  // read-only, while TaskGet is both. A change to the table needs the same change here.
  const Case cases[] = {{"SendMessage", true, false}, {"TeammateStop", false, false}, {"TeamSwitch", false, false},
                        {"TeamDelete", false, false}, {"TeamCreate", false, false},   {"TaskClaim", true, false},
                        {"TaskGet", true, true},      {"TaskList", true, true},       {"TaskUpdate", true, false},
                        {"TaskCreate", true, false},  {"AskUserQuestion", true, true}};
  for (const Case& c : cases) {
    const TeamToolShape* shape = find_team_tool_shape(c.name);
    ASSERT_NE(shape, nullptr) << c.name;
    EXPECT_EQ(shape->concurrency_safe, c.concurrency_safe) << c.name;
    EXPECT_EQ(shape->read_only, c.read_only) << c.name;
    EXPECT_FALSE(shape->fallback_description.empty()) << c.name;
  }
  // A name outside the table gives null, so callers must check the pointer before using it.
  EXPECT_EQ(find_team_tool_shape("Read"), nullptr);
  TeamCreateTool create;
  EXPECT_EQ(create.name(), "TeamCreate");
  // The tool object has to report the same value as its table row, here false for TeamCreate.
  EXPECT_FALSE(create.is_concurrency_safe(json::object()));
  EXPECT_FALSE(create.flag_a());
  EXPECT_FALSE(create.flag_b());
  EXPECT_FALSE(create.flag_d());
  EXPECT_TRUE(create.cancellation_flag());
}

// The description is the catalog's entry whatever the call; only a name missing from the catalog falls back
// to the table's text.
TEST(TeamToolShape, DescriptionIsTheCatalogEntryElseTheFallback) {
  // catalog_entry() is asynchronous, so block_on needs a started runtime to drive it. The runtime
  // is stopped once the last tool is done.
  async::Runtime rt(test::checked_runtime_options());
  rt.start();
  const std::shared_ptr<const TeamTool> tools[] = {
      std::make_shared<AskUserQuestionTool>(), std::make_shared<SendMessageTool>(),
      std::make_shared<TeammateStopTool>(),    std::make_shared<TeamSwitchTool>(),
      std::make_shared<TeamDeleteTool>(),      std::make_shared<TeamCreateTool>()};
  for (const auto& tool : tools) {
    const std::string name = tool->name();
    SCOPED_TRACE(name);
    const TeamToolShape* shape = find_team_tool_shape(name);
    ASSERT_NE(shape, nullptr);
    const std::optional<ToolCatalogEntryMeta> listed = lookup_catalog_tool_meta(name);
    ASSERT_TRUE(listed);
    const ToolCatalogEntryMeta entry = async::block_on(rt.executor(), tool->catalog_entry());
    EXPECT_EQ(entry, *listed);
    // The two texts must differ, or the checks below couldn't tell the catalog's entry from the
    // fallback.
    EXPECT_NE(entry.description, shape->fallback_description);

    // Taken out of the catalog (an outside registration replacing it, then withdrawn), then put back.
    const std::optional<ToolCatalogEntry> full = lookup_catalog_tool_entry(name);
    // The full entry is kept, not just its meta part, because registering it again takes the whole
    // entry.
    ASSERT_TRUE(full);
    register_catalog_tool(*full);
    ASSERT_TRUE(unregister_catalog_tool(name));
    ASSERT_FALSE(lookup_catalog_tool_meta(name));
    const ToolCatalogEntryMeta fallback = async::block_on(rt.executor(), tool->catalog_entry());
    // The fallback equals an entry freshly built from the name and the table's text, so its other
    // fields hold that builder's defaults, such as the result limit of 8000.
    EXPECT_EQ(fallback, new_catalog_tool_entry(name, shape->fallback_description));
    EXPECT_EQ(fallback.result_size_limit, 8000u);
    // Restores the shared catalog before the next tool; the comparison confirms that the entry
    // came back with the same meta data.
    register_catalog_tool(*full);
    EXPECT_EQ(lookup_catalog_tool_meta(name), listed);
  }
  AskUserQuestionTool ask;
  EXPECT_TRUE(ask.is_concurrency_safe(json::object()));
  EXPECT_TRUE(ask.flag_c());
  rt.stop();
}

TEST(TeamToolShape, RequireStringFieldTrimsOnlyToJudgeBlankness) {
  const json passing[] = {json{{"taskId", " 7 "}}, json{{"taskId", "x"}}};
  for (const json& input : passing) {
    auto value = require_string_field(input, "taskId", "TaskGet");
    ASSERT_TRUE(value) << input.dump();
    // The value comes back untouched: " 7 " keeps both spaces, since trimming only decides whether
    // anything is left.
    EXPECT_EQ(*value, input["taskId"].get<std::string>());
  }
  // Blankness covers Unicode spaces too, as the ideographic space U+3000 shows. A number isn't
  // converted to text, and input that isn't an object gives the same error as a missing key
  // instead of throwing.
  const json failing[] = {json{{"taskId", "   "}}, json{{"taskId", "\t\n\u3000"}}, json{{"taskId", 7}},
                          json::object(),          json::array({"taskId"}),          json("taskId"),
                          json{{"taskId", nullptr}}};
  for (const json& input : failing) {
    auto value = require_string_field(input, "taskId", "TaskGet");
    ASSERT_FALSE(value) << input.dump();
    EXPECT_EQ(tool_error_text(value.error()),
              "input validation error for tool 'TaskGet': missing required string field `taskId`")
        << input.dump();
  }
}

TEST(TeamToolShape, DebugFormOfOptionals) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // The quotes and the Some wrapper keep a present string "None" distinct from an absent value.
  EXPECT_EQ(debug_optional(std::string("my team")), "Some(\"my team\")");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
