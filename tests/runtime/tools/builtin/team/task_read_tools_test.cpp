/*
 * Drives `TaskGet` and `TaskList` over task files planted straight into the task folder, then
 * compares both the readable content and the structured data of the answer. A task that does not
 * exist is a successful answer carrying an error field, whereas bad input and unreadable files are
 * tool errors. Listing reads the whole folder, so file names decide what counts as a task and one
 * broken task file fails the call.
 */
#include <nlohmann/json.hpp>

#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;

class TaskReadTools : public testing::TaskFixture {};

TEST_F(TaskReadTools, GetShowsOneTaskOrSaysItIsMissing) {
  task::TaskRecord three = record("3", "Write tests");
  three.owner = "researcher";
  plant("3", three);
  auto found = dispatch("TaskGet", json{{"taskId", "3"}});
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(found->content, "#3 [pending] Write tests (researcher)");
  EXPECT_EQ(found->data, (json{{"task", task_record_json(three)}}));

  // Ids are not trimmed, so `3 ` misses the planted task 3, and the message repeats the id with
  // its space.
  for (const char* id : {"9", "3 "}) {
    auto missing = dispatch("TaskGet", json{{"taskId", id}});
    ASSERT_TRUE(missing) << error_text(missing);
    EXPECT_EQ(missing->content, "Task #" + std::string(id) + " not found");
    EXPECT_EQ(missing->data.dump(), R"({"error":"Task not found","task":null})");
  }
  // Spaces in an id become dashes in the file name: ` 7 ` finds the file planted as `-7-`, and the
  // shown number comes from the record inside.
  plant("-7-", record("7"));
  auto spaced = dispatch("TaskGet", json{{"taskId", " 7 "}});
  ASSERT_TRUE(spaced) << error_text(spaced);
  EXPECT_EQ(spaced->content, "#7 [pending] S");

  const ::tarvo::runtime::tools::builtin::team::TaskGetTool tool;
  // A blank string, a number and an input that is not an object all count as a missing `taskId`;
  // the number 7 is not turned into text.
  for (const json& input : {json{{"taskId", "   "}}, json{{"taskId", 7}}, json::object(), json("3")})
    EXPECT_EQ(error_text(call(tool, input)),
              "input validation error for tool 'TaskGet': missing required string field `taskId`")
        << input.dump();
  // Valid JSON that is no task record. The prefix alone is compared, as the rest depends on the
  // parse error.
  std::ofstream(task_file("5"), std::ios::binary) << "[1]";
  EXPECT_EQ(error_text(call(tool, json{{"taskId", "5"}})).rfind("tool execution failed: ", 0), 0u);
}

TEST_F(TaskReadTools, ListSortsByNumberAndSkipsOtherFiles) {
  // Numeric ids sort by value, so `007` falls between 2 and 10. The last id is 2^64, one more than
  // a 64-bit unsigned integer can hold. It, `a` and `-1` are still listed, after the numeric ones,
  // and their order among themselves is left open.
  for (const char* id : {"10", "a", "2", "007", "1", "-1", "18446744073709551616"}) plant(id, record(id));
  task::TaskRecord done = record("1", "First");
  done.status = task::TaskStatus::completed;
  plant("1", done);
  task::TaskRecord second = record("2", "Second");
  second.owner = "researcher";
  second.blocked_by = {"1"};
  plant("2", second);
  // None of these names ends in lower-case `.json`. Four of the files hold a lone brace, so
  // reading any of those as a task would fail the listing.
  std::ofstream(tasks_dir / ".highwatermark") << "10";
  std::ofstream(tasks_dir / "x.json.tmp") << "{";
  std::ofstream(tasks_dir / "notes.txt") << "{";
  std::ofstream(tasks_dir / "X.JSON") << "{";
  std::ofstream(tasks_dir / "9.tmp") << "{";

  // The `status` argument does not filter: the completed task 1 is still expected in the answer.
  auto listed = dispatch("TaskList", json{{"status", "pending"}});
  ASSERT_TRUE(listed) << error_text(listed);
  std::vector<std::string> ids;
  for (const json& task : listed->data["tasks"]) ids.push_back(task["id"]);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
            (std::vector<std::string>{"1", "2", "007", "10"}));
  EXPECT_EQ(listed->content.substr(0, listed->content.find("\n#007")),
            "#1 [completed] First\n#2 [pending] Second (researcher) [blocked by #1]");
  // Seven tasks give six separators and no newline at the end.
  EXPECT_EQ(std::count(listed->content.begin(), listed->content.end(), '\n'), 6);
  EXPECT_NE(listed->content.back(), '\n');
}

TEST_F(TaskReadTools, EmptyListsAndBrokenFiles) {
  const json empty = {{"tasks", json::array()}};
  auto none = dispatch("TaskList", json::object());
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_EQ(none->content, "No tasks found");
  EXPECT_EQ(none->data, empty);

  fs::create_directories(tasks_dir);
  // The mark file alone must give the same answer as no tasks at all.
  std::ofstream(tasks_dir / ".highwatermark") << "4";
  auto only_mark = dispatch("TaskList", json::object());
  ASSERT_TRUE(only_mark) << error_text(only_mark);
  EXPECT_EQ(only_mark->content, "No tasks found");
  EXPECT_EQ(only_mark->data, empty);

  for (int i = 1; i <= 4; ++i) plant(std::to_string(i), record(std::to_string(i)));
  std::ofstream(task_file("5"), std::ios::binary) << "{\"id\": ";
  auto broken = dispatch("TaskList", json::object());
  EXPECT_EQ(error_text(broken).rfind("tool execution failed: ", 0), 0u) << "one broken file fails the listing";
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
