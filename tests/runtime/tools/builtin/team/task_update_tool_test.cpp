/*
 * Exercises `TaskUpdate` from its input to the stored file: which fields it reports as changed,
 * what it refuses, how it merges metadata and how it behaves when calls overlap. Most tests plant
 * records, send an update and compare the answer with the file read back. Blocking links are
 * checked as a directed graph in which `blocks` and `blocked_by` describe the same edge from its
 * two ends. The last two tests depend on each update loading, changing and rewriting the record
 * under one hold of the folder lock.
 */
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "support/wait.h"
#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;

// The trailing underscore leaves the plain name free for the alias below, which gives the suite
// its name. Inside this unnamed namespace the alias hides the tool class of the same name.
class TaskUpdateTool_ : public testing::TaskFixture {
 protected:
  ToolCallResult update(json input) { return dispatch("TaskUpdate", std::move(input)); }
};
using TaskUpdateTool = TaskUpdateTool_;

TEST_F(TaskUpdateTool, UpdatedFieldsComeInTheirFixedOrder) {
  struct Case {
    json input;
    std::vector<std::string> fields;
    std::string status_change;
  };
  // Values equal to the stored ones are not reported, so repeating `pending`, `S` and `D` yields
  // an empty list. The large case reports `blocks` twice for `5` and `6` and drops the numeric 7;
  // an empty owner or description still counts as a change. In the last case the repeated `5` is
  // added once and the wrongly typed subject and status are ignored.
  const Case cases[] = {
      {json::object(), {}, "null"},
      {json{{"status", "pending"}, {"subject", "S"}, {"description", "D"}}, {}, "null"},
      {json{{"metadata", {{"m", 1}}},
            {"addBlockedBy", {"8", "9"}},
            {"addBlocks", {"5", "6", 7}},
            {"owner", ""},
            {"activeForm", "Doing"},
            {"description", ""},
            {"subject", "New"},
            {"status", "in_progress"}},
       {"status", "subject", "description", "activeForm", "owner", "blocks", "blocks", "blockedBy", "blockedBy",
        "metadata"},
       R"({"from":"pending","to":"in_progress"})"},
      {json{{"addBlocks", {"5", "5"}}, {"subject", 1}, {"status", 2}}, {"blocks"}, "null"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh record; links left by the case before would change which
    // fields are reported.
    fs::remove_all(tasks_dir);
    plant("1", record("1"));
    json input = c.input;
    input["taskId"] = "1";
    auto updated = update(input);
    ASSERT_TRUE(updated) << input.dump() << ": " << error_text(updated);
    // With no changed fields this stays empty, and the expected content then ends in a space after
    // the task number.
    std::string joined;
    for (const std::string& f : c.fields) joined += (joined.empty() ? "" : ", ") + f;
    EXPECT_EQ(updated->content, "Updated task #1 " + joined) << input.dump();
    EXPECT_EQ(updated->data["updatedFields"], json(c.fields)) << input.dump();
    EXPECT_EQ(updated->data["statusChange"].dump(), c.status_change) << input.dump();
    EXPECT_EQ(updated->data["success"], true);
    EXPECT_EQ(updated->data["task"], task_record_json(stored("1"))) << "the answer shows the stored task";
  }
  // Reads what the last table row left behind, so the row with the repeated `5` must stay last.
  const task::TaskRecord last = stored("1");
  EXPECT_EQ(last.blocks, std::vector<std::string>{"5"}) << "an id appears once";
}

TEST_F(TaskUpdateTool, DeleteTakesTheDeletePathAlone) {
  task::TaskRecord started = record("2");
  started.status = task::TaskStatus::in_progress;
  plant("2", started);
  // The subject sent along is neither applied nor reported: `deleted` is the one entry in
  // `updatedFields`.
  auto deleted = update(json{{"taskId", "2"}, {"status", "deleted"}, {"subject", "ignored"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(deleted->content, "Deleted task #2");
  EXPECT_EQ(deleted->data.dump(),
            R"({"statusChange":{"from":"in_progress","to":"deleted"},"success":true,"taskId":"2",)"
            R"("updatedFields":["deleted"]})");
  EXPECT_FALSE(fs::exists(task_file("2")));

  // Deleting again is not a tool error; the call succeeds and carries `success: false` in its
  // data.
  auto missing = update(json{{"taskId", "2"}, {"status", "deleted"}});
  ASSERT_TRUE(missing) << error_text(missing);
  EXPECT_EQ(missing->content, "Task #2 not found");
  EXPECT_EQ(missing->data.dump(), R"({"error":"Task not found","success":false,"taskId":"2","updatedFields":[]})");
}

TEST_F(TaskUpdateTool, RefusalsLeaveTheFileByteIdentical) {
  // Task 1 blocks task 2, giving the edge 1 → 2. Letting 2 block 1 would add 2 → 1 and close the
  // cycle 2 → 1 → 2.
  task::TaskRecord one = record("1");
  one.blocks = {"2"};
  plant("1", one);
  plant("2", record("2"));
  // The full qualification reaches the tool class, since the bare name means the fixture here.
  const ::tarvo::runtime::tools::builtin::team::TaskUpdateTool tool;
  struct Case {
    json input;
    std::string error;
  };
  // A refusal covers the whole call. A valid subject sent with a bad status or a cyclic link must
  // not be saved, and the harmless link to `9` is lost together with the self-link to `2`.
  const Case cases[] = {
      {json{{"taskId", "2"}, {"status", "done"}, {"subject", "x"}},
       "input validation error for tool 'TaskUpdate': unsupported task status `done`"},
      {json{{"taskId", "2"}, {"status", "failed"}},
       "input validation error for tool 'TaskUpdate': unsupported task status `failed`"},
      {json{{"taskId", "2"}, {"status", "cancelled"}},
       "input validation error for tool 'TaskUpdate': unsupported task status `cancelled`"},
      {json{{"taskId", "2"}, {"subject", "x"}, {"addBlocks", {"1"}}},
       "tool execution failed: cyclic blocking dependency: 2 → 1 → 2"},
      {json{{"taskId", "2"}, {"addBlocks", {"9", "2"}}},
       "tool execution failed: cyclic blocking dependency: 2 → 2 (self-block)"},
      {json{{"taskId", "2"}, {"addBlockedBy", {"2"}}},
       "tool execution failed: cyclic blocking dependency: 2 → 2 (self-block)"},
      // Both directions in one call close a cycle through this call's own new link.
      {json{{"taskId", "2"}, {"addBlocks", {"3"}}, {"addBlockedBy", {"3"}}},
       "tool execution failed: cyclic blocking dependency: 3 → 2 → 3"},
      {json{{"taskId", "  "}}, "input validation error for tool 'TaskUpdate': missing required string field `taskId`"},
      {json{{"taskId", 2}}, "input validation error for tool 'TaskUpdate': missing required string field `taskId`"},
  };
  // Read once before the loop: the rows either aim at task 2 or carry an unusable id, so one
  // snapshot serves them all.
  const std::string before = file_text("2");
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(call(tool, c.input)), c.error) << c.input.dump();
    EXPECT_EQ(file_text("2"), before) << c.input.dump();
  }
  // The existing edge 1 -> 2 written from the other side is no cycle; links to missing tasks are fine.
  auto accepted = update(json{{"taskId", "2"}, {"addBlockedBy", {"1", "77"}}});
  ASSERT_TRUE(accepted) << error_text(accepted);
  EXPECT_EQ(stored("2").blocked_by, (std::vector<std::string>{"1", "77"}));
  auto again = update(json{{"taskId", "2"}, {"addBlockedBy", {"1"}}});
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->data["updatedFields"], json::array()) << "an id already linked is skipped";

  // The broken file belongs to a task that the update does not mention. It still matters because
  // the cycle check needs the links of all tasks, and a skipped file could hide an edge.
  plant("bad", record("bad"));
  std::ofstream(task_file("bad"), std::ios::binary) << "{not json";
  EXPECT_EQ(error_text(call(tool, json{{"taskId", "1"}, {"addBlocks", {"5"}}})).rfind("tool execution failed: ", 0), 0u)
      << "a broken file fails the cycle check's listing";
}

TEST_F(TaskUpdateTool, LongerCyclesNameTheirPath) {
  // The edge 1 → 2 is stored on its blocking task and 2 → 3 on its blocked task, so the check has
  // to combine both kinds of record to see 1 → 2 → 3.
  task::TaskRecord a = record("1"), b = record("2"), c = record("3");
  a.blocks = {"2"};
  c.blocked_by = {"2"};
  // The new link 3 → 1 comes first in the message, followed by the existing path from 1 back to 3.
  // The link 1 → 3 in the next check merely shortens that path and closes nothing.
  EXPECT_EQ(check_blocking_cycles({a, b, c}, {{"3", "1"}}), "cyclic blocking dependency: 3 → 1 → 2 → 3");
  EXPECT_EQ(check_blocking_cycles({a, b, c}, {{"1", "3"}}), std::nullopt);
  EXPECT_EQ(check_blocking_cycles({}, {{"4", "4"}}), "cyclic blocking dependency: 4 → 4 (self-block)");
  BlockingGraph graph{{"1", {"2"}}, {"2", {"3"}}};
  // `visited` and `path` are filled by the search and start empty; the resulting path includes
  // both its start and its end.
  std::set<std::string> visited;
  std::vector<std::string> path;
  EXPECT_TRUE(find_blocking_path(graph, "1", "3", visited, path));
  EXPECT_EQ(path, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(TaskUpdateTool, MetadataMergesAndNullRemoves) {
  plant("1", record("1"));
  // Removing a key that was never there changes nothing in the stored object, yet `metadata` is
  // still reported as updated.
  auto first = update(json{{"taskId", "1"}, {"metadata", {{"a", nullptr}}}});
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->data["updatedFields"], json::array({"metadata"}));
  EXPECT_EQ(first->data["task"]["metadata"], json::object());
  // The merge works on top-level keys only: the null inside `b` is kept as a value, while a null
  // given for `a` in the next call removes that key.
  auto second = update(json{{"taskId", "1"}, {"metadata", {{"a", 1}, {"b", {{"c", nullptr}}}}}});
  ASSERT_TRUE(second) << error_text(second);
  auto third = update(json{{"taskId", "1"}, {"metadata", {{"a", nullptr}, {"d", "x"}}}});
  ASSERT_TRUE(third) << error_text(third);
  EXPECT_EQ(third->data["task"]["metadata"].dump(), R"({"b":{"c":null},"d":"x"})");
}

TEST_F(TaskUpdateTool, NotFoundIsASuccessAndEveryRewriteTellsTheLead) {
  // The task is looked up before the status is checked: `done` would be refused for an existing
  // task, but here the answer is that task 9 was not found.
  auto missing = update(json{{"taskId", "9"}, {"status", "done"}});
  ASSERT_TRUE(missing) << error_text(missing);
  EXPECT_EQ(missing->content, "Task #9 not found");
  EXPECT_EQ(missing->data.dump(), R"({"error":"Task not found","success":false,"taskId":"9","updatedFields":[]})");

  form_team();
  plant("1", record("1", "Tidy"));
  // Nothing changes, since the task is already pending, but the note is still sent. The call uses
  // the teammate's context because a lead is not notified of its own changes.
  auto unchanged = dispatch("TaskUpdate", json{{"taskId", "1"}, {"status", "pending"}}, teammate);
  ASSERT_TRUE(unchanged) << error_text(unchanged);
  EXPECT_EQ(unchanged->content, "Updated task #1 ");
  // This read also empties the inbox, so the check after the deletion sees that call's messages
  // alone.
  auto messages = lead_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second,
            "<task-notification id=\"1\" actor=\"researcher\" action=\"updated\">\n  <subject>Tidy</subject>\n"
            "  <status>pending</status>\n</task-notification>");
  ASSERT_TRUE(dispatch("TaskUpdate", json{{"taskId", "1"}, {"status", "deleted"}}, teammate));
  EXPECT_TRUE(lead_messages().empty()) << "a deletion tells nobody";
}

TEST_F(TaskUpdateTool, ConcurrentLinkAppendsAllLand) {
  plant("100", record("100"));
  // Each of the 32 calls adds one different id to the same record. If two calls worked from the
  // same loaded copy, the later write would drop the earlier id and the list would come out short.
  std::vector<Call> calls;
  for (int i = 0; i < 32; ++i)
    calls.push_back({"TaskUpdate", json{{"taskId", "100"}, {"addBlockedBy", {std::to_string(i)}}}, context});
  for (const ToolCallResult& result : dispatch_concurrently(std::move(calls)))
    ASSERT_TRUE(result) << error_text(result);
  // The calls may finish in any order, so both lists are sorted. The sort is by text, putting `10`
  // before `2`, which is fine as long as both sides use it.
  std::vector<std::string> ids = stored("100").blocked_by;
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

// Both updates wait on the folder lock at once, so an update that loaded before taking the lock would
// rewrite the file from a stale copy and drop the other's link.
TEST_F(TaskUpdateTool, UpdatesLinedUpOnTheLockKeepBothLinks) {
  plant("1", record("1"));
  auto location = resolve_task_list_location(context);
  ASSERT_TRUE(location);
  // Kept behind a pointer so that the lock can be released at a chosen moment, before the end of
  // the scope.
  auto held = std::make_unique<Result<task::TaskV2Store::Hold>>(location->store.hold());
  ASSERT_TRUE(*held);
  std::shared_ptr<const RuntimeTool> tool = dispatcher->find_tool("TaskUpdate");
  std::vector<async::TaskHandle> handles;
  for (const char* id : {"7", "8"}) {
    json input = {{"taskId", "1"}, {"addBlockedBy", {id}}};
    // Captures by value, because the task may run after this round's `id` and `input` are gone.
    auto one = [tool, input, ctx = context]() -> async::Task<void> {
      ToolCallResult result = co_await tool->call(input, ctx);
      EXPECT_TRUE(result) << testing::error_text(result);
    };
    handles.push_back(async::spawn(rt.executor(), std::move(one)));
  }
  // The hold may end only when both updates are queued; otherwise one could finish before the
  // other starts and the overlap would go untested.
  ASSERT_TRUE(test::wait_until([&] { return location->store.lock_waiters() == 2; }))
      << "both updates should be waiting for the folder lock";
  // Must come before the joins, as neither update can finish while the test holds the lock.
  held.reset();
  for (auto& handle : handles) ASSERT_TRUE(run(handle.join()));
  std::vector<std::string> ids = stored("1").blocked_by;
  // Either waiter may get the lock first, so the order of the two links is not fixed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"7", "8"}));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
