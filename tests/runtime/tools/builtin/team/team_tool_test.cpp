#include "runtime/tools/builtin/team/team_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/tools/builtin/team/team_lifecycle_tools.h"

namespace tarvo::runtime::tools::team {
namespace {

using nlohmann::json;

TEST(TeamToolShape, FlagsFollowTheTable) {
  struct Case {
    const char* name;
    bool concurrency_safe;
    bool read_only;
  };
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
  EXPECT_EQ(find_team_tool_shape("Read"), nullptr);
  TeamCreateTool create;
  EXPECT_EQ(create.name(), "TeamCreate");
  EXPECT_FALSE(create.is_concurrency_safe(json::object()));
  EXPECT_FALSE(create.flag_a());
  EXPECT_FALSE(create.flag_b());
  EXPECT_FALSE(create.flag_d());
  EXPECT_TRUE(create.cancellation_flag());
}

TEST(TeamToolShape, RequireStringFieldTrimsOnlyToJudgeBlankness) {
  const json passing[] = {json{{"taskId", " 7 "}}, json{{"taskId", "x"}}};
  for (const json& input : passing) {
    auto value = require_string_field(input, "taskId", "TaskGet");
    ASSERT_TRUE(value) << input.dump();
    EXPECT_EQ(*value, input["taskId"].get<std::string>());
  }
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
  EXPECT_EQ(debug_optional(std::string("my team")), "Some(\"my team\")");
}

}  // namespace
}  // namespace tarvo::runtime::tools::team
