#include <set>

#include <nlohmann/json.hpp>

#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;

class TaskCreateTool_ : public testing::TaskFixture {
 protected:
  fs::path mark() const { return tasks_dir / ".highwatermark"; }
  void set_mark(const std::string& text) const {
    fs::create_directories(tasks_dir);
    std::ofstream(mark(), std::ios::binary) << text;
  }
  ToolCallResult create(json input) { return dispatch("TaskCreate", std::move(input)); }
};
using TaskCreateTool = TaskCreateTool_;

TEST_F(TaskCreateTool, HighWaterMarkDecidesTheNextId) {
  struct Case {
    std::optional<std::string> mark;
    std::string next;
  };
  const Case cases[] = {
      {std::nullopt, "1"}, {"41\n", "42"}, {" 41 ", "42"},  {"+7", "8"},
      {"", "1"},           {"abc", "1"},   {"-3", "1"},     {"18446744073709551616", "1"},
      {"+", "1"},          {"4 2", "1"},
  };
  for (const Case& c : cases) {
    fs::remove_all(tasks_dir);
    if (c.mark) set_mark(*c.mark);
    auto created = create(json{{"subject", "s"}, {"description", "d"}});
    ASSERT_TRUE(created) << c.mark.value_or("(none)") << ": " << error_text(created);
    EXPECT_EQ(created->data["taskId"], c.next) << c.mark.value_or("(none)");
    EXPECT_EQ(testing::read_all(mark()), c.next);
    EXPECT_TRUE(fs::exists(task_file(c.next)));
  }
}

TEST_F(TaskCreateTool, DeletedIdsAndStrayFilesAreNeverReused) {
  create_tasks(3);
  auto deleted = dispatch("TaskUpdate", json{{"taskId", "3"}, {"status", "deleted"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  auto fourth = create(json{{"subject", "Ship it"}, {"description", "d"}});
  ASSERT_TRUE(fourth) << error_text(fourth);
  EXPECT_EQ(fourth->content, "Task #4 created successfully: Ship it");
  EXPECT_EQ(testing::read_all(mark()), "4");

  plant("5", record("5", "stray"));
  const std::string stray = file_text("5");
  auto clash = create(json{{"subject", "s"}, {"description", "d"}});
  EXPECT_EQ(error_text(clash), "tool execution failed: task already exists: 5");
  EXPECT_EQ(testing::read_all(mark()), "5");
  EXPECT_EQ(file_text("5"), stray);
  auto sixth = create(json{{"subject", "s"}, {"description", "d"}});
  ASSERT_TRUE(sixth) << error_text(sixth);
  EXPECT_EQ(sixth->data["taskId"], "6");
}

TEST_F(TaskCreateTool, RecordAndAnswer) {
  context.agent_id = "id-7";
  auto created = create(json{{"subject", "  Write tests "},
                             {"description", "all of them"},
                             {"activeForm", "Writing"},
                             {"metadata", {{"a", nullptr}, {"b", 1}}}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(created->content, "Task #1 created successfully:   Write tests ");
  EXPECT_EQ(created->data.dump(),
            R"({"success":true,"task":{"activeForm":"Writing","blockedBy":[],"blocks":[],)"
            R"("description":"all of them","id":"1","metadata":{"a":null,"b":1},"owner":"id-7",)"
            R"("status":"pending","subject":"  Write tests "},"taskId":"1"})");
  EXPECT_EQ(file_text("1"),
            "{\n  \"id\": \"1\",\n  \"subject\": \"  Write tests \",\n  \"description\": \"all of them\",\n"
            "  \"activeForm\": \"Writing\",\n  \"owner\": \"id-7\",\n  \"status\": \"pending\",\n"
            "  \"blocks\": [],\n  \"blockedBy\": [],\n  \"metadata\": {\n    \"a\": null,\n    \"b\": 1\n  },\n"
            "  \"sessionId\": \"conv-1\",\n  \"parentRunId\": \"run-1\",\n  \"ownerAgentId\": \"id-7\"\n}");

  // Wrong types are ignored; no agent id leaves both owner fields out.
  context.agent_id.reset();
  for (const json& metadata : {json("x"), json::array({1})}) {
    auto plain = create(json{{"subject", "s"}, {"description", "d"}, {"activeForm", 42}, {"metadata", metadata}});
    ASSERT_TRUE(plain) << error_text(plain);
    const task::TaskRecord stored_record = stored(plain->data["taskId"].get<std::string>());
    EXPECT_EQ(stored_record.active_form, std::nullopt);
    EXPECT_EQ(stored_record.metadata, std::nullopt);
    EXPECT_EQ(stored_record.owner, std::nullopt);
    EXPECT_EQ(stored_record.owner_agent_id, std::nullopt);
  }
}

TEST_F(TaskCreateTool, BadInputWritesNothing) {
  const ::tarvo::runtime::tools::builtin::team::TaskCreateTool tool;
  struct Case {
    json input;
    const char* message;
  };
  const Case cases[] = {
      {json{{"subject", "   "}, {"description", "d"}},
       "input validation error for tool 'TaskCreate': missing required string field `subject`"},
      {json{{"subject", 3}, {"description", "d"}},
       "input validation error for tool 'TaskCreate': missing required string field `subject`"},
      {json{{"subject", "s"}}, "input validation error for tool 'TaskCreate': missing required string field `description`"},
      {json{{"subject", "s"}, {"description", "\t\n"}},
       "input validation error for tool 'TaskCreate': missing required string field `description`"},
      {json::array({"s"}), "input validation error for tool 'TaskCreate': missing required string field `subject`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(call(tool, c.input)), c.message) << c.input.dump();
  EXPECT_FALSE(fs::exists(tasks_dir));
}

TEST_F(TaskCreateTool, ConcurrentCreatesGetDistinctIds) {
  std::vector<Call> calls;
  for (int i = 0; i < 32; ++i)
    calls.push_back({"TaskCreate", json{{"subject", "t" + std::to_string(i)}, {"description", "d"}}, context});
  std::set<std::string> ids;
  for (const ToolCallResult& result : dispatch_concurrently(std::move(calls))) {
    ASSERT_TRUE(result) << error_text(result);
    ids.insert(result->data["taskId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(testing::read_all(mark()), "32");
  auto listed = dispatch("TaskList", json::object());
  ASSERT_TRUE(listed) << error_text(listed);
  EXPECT_EQ(listed->data["tasks"].size(), 32u);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
