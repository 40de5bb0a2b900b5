#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "common/xml_text.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/builtin/shell_fixture.h"
#include "runtime/tools/shell/shell_task_run.h"
#include "runtime/tools/shell/task_status_recorder.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "support/child_process.h"

namespace tarvo::runtime::tools::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct CountingTracker final : runtime::agent::RunningTaskTracker {
  std::atomic<int> started{0}, ended{0};
  void task_started(const std::string&, const std::string&) override { ++started; }
  void task_ended(const std::string&, const std::string&) override { ++ended; }
};

std::vector<json> transcript_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class ShellBackground : public builtin::shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto s = std::make_shared<BackgroundTaskServices>();
    s->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    s->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
    s->tracker = tracker;
    s->status_sink = sink;
    services = s;
    tool.emplace(builtin::shell_test::standin_shell(), services);
  }

  ToolExecutionContext context(bool with_dir = true) const {
    ToolExecutionContext c;
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    c.capability_context = capability;
    if (with_dir) c.conversation_dir = root() / "conv";
    return c;
  }

  ToolCallResult call(json input, ToolExecutionContext c) {
    auto future = boost::asio::co_spawn(rt_.executor(), tool->call(std::move(input), std::move(c)),
                                        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 60 s";
      return tl::unexpected(execution_failed("late"));
    }
    return future.get();
  }

  // Launches and answers the task id.
  std::string launch(std::string command, std::optional<int> timeout_ms = std::nullopt) {
    json input = {{"command", command}, {"run_in_background", true}};
    if (timeout_ms) input["timeout"] = *timeout_ms;
    auto r = call(input, context());
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return "";
    }
    return r->data["task_id"];
  }

  bool wait_finished(const std::string& id) {
    return tarvo::test::wait_until([&] { return tracker->ended.load() == tracker->started.load() &&
                                                   runtime::agent::is_terminal_status(services->task_store->get(id)->status); },
                                      std::chrono::seconds(60));
  }

  fs::path transcript(const std::string& id) const { return root() / "conv" / "tasks" / (id + ".jsonl"); }

  std::shared_ptr<TaskStatusRecorder> sink = std::make_shared<TaskStatusRecorder>();
  std::shared_ptr<CountingTracker> tracker = std::make_shared<CountingTracker>();
  std::shared_ptr<BackgroundTaskServices> services;
  std::optional<builtin::PowerShellTool> tool;
};

TEST_F(ShellBackground, LaunchAnswersAtOnceAndReportsTheEndOnce) {
  auto r = call({{"command", "echo done"}, {"run_in_background", true}}, context());
  ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
  const std::string id = r->data["task_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^b[0-9a-f]{8}$"))) << id;
  EXPECT_EQ(r->content, "{\"command\":\"echo done\",\"description\":\"echo done\",\"output_file\":\"" +
                            transcript(id).string() +
                            "\",\"status\":\"backgrounded\",\"task_id\":\"" + id + "\",\"task_type\":\"local_bash\"}");
  auto record = services->task_store->get(id);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(services->task_store->get_type(id), runtime::agent::BackgroundTaskType::LocalBash);

  ASSERT_TRUE(wait_finished(id)) << "the task did not end";
  EXPECT_EQ(services->task_store->get(id)->status, runtime::agent::AsyncTaskStatus::Completed);
  auto lines = transcript_lines(transcript(id));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().dump(), json({{"role", "tool"}, {"content", "Background command started: echo done"},
                                        {"tool_call_id", "call-1"}, {"tool_name", "PowerShell"}})
                                      .dump());
  EXPECT_EQ(lines[1]["content"], "done\n");
  const json completed_line = {{"role", "assistant"},
                               {"content", "Background command \"echo done\" completed (exit code 0)"}};
  EXPECT_EQ(lines.back(), completed_line);
  auto queued = services->notifications->drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].text.find("<status>completed</status>"), std::string::npos);
  EXPECT_NE(queued[0].text.find("<result>done\n</result>"), std::string::npos);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "completed");
  EXPECT_EQ(events[0].parent_run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(tracker->started.load(), 1);
  EXPECT_EQ(tracker->ended.load(), 1);
}

TEST_F(ShellBackground, MissingConversationFolderIsRefusedBeforeAnythingStarts) {
  auto r = call({{"command", "touch started.txt"}, {"run_in_background", true}}, context(false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tool_error_text(r.error()),
            "tool execution failed: background shell tasks require a conversation directory");
  EXPECT_FALSE(fs::exists(workspace_ / "started.txt"));
  EXPECT_EQ(tracker->started.load(), 0);
}

TEST_F(ShellBackground, StoppedTurnLeavesTheTaskRunningAndTaskStopEndsItQuietly) {
  auto c = context();
  auto r = call({{"command", "sleep 30"}, {"run_in_background", true}, {"description", "nap"}}, c);
  ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
  const std::string id = r->data["task_id"];
  cancellation::cancel_handle_with_reason(c.cancellation, cancellation::CancellationReason::UserInterrupt);
  auto record = services->task_store->get(id);
  EXPECT_FALSE(cancellation::cancellation_reason(record->cancellation).has_value());
  EXPECT_EQ(record->status, runtime::agent::AsyncTaskStatus::Running);

  auto stopped = run_task_stop(*services->task_store, {{"task_id", id}}, c);
  ASSERT_TRUE(stopped.has_value()) << tool_error_text(stopped.error());
  EXPECT_EQ(stopped->content, "Successfully stopped task: " + id + " (nap)");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return sink->events().size() == 1; }, std::chrono::seconds(60)))
      << "no status event after the stop";
  EXPECT_EQ(sink->events()[0].status, "cancelled");
  EXPECT_EQ(sink->events()[0].subject, "nap");
  ASSERT_TRUE(wait_finished(id));
  const json stopped_line = {{"role", "tool"}, {"content", ""}, {"error", "Background command \"nap\" was stopped"}};
  EXPECT_EQ(transcript_lines(transcript(id)).back(), stopped_line);
  EXPECT_EQ(services->notifications->size(), 0u);
  auto again = run_task_stop(*services->task_store, {{"task_id", id}}, c);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(tool_error_text(again.error()),
            "tool execution failed: Task " + id + " is not running (status: Killed)");
}

TEST_F(ShellBackground, UnwritableTranscriptFolderStillRunsAndReportsTheTask) {
  std::ofstream(root() / "conv-file") << "not a folder";
  auto c = context();
  c.conversation_dir = root() / "conv-file";
  auto r = call({{"command", "echo done"}, {"run_in_background", true}}, c);
  ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
  EXPECT_EQ(r->data["status"], "backgrounded");
  const std::string id = r->data["task_id"];
  ASSERT_TRUE(wait_finished(id));
  EXPECT_EQ(services->task_store->get(id)->status, runtime::agent::AsyncTaskStatus::Completed);
  auto queued = services->notifications->drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].text.find("<result>done\n</result>"), std::string::npos);
}

// The program a person uses to try background tasks: launch, read, and the queued notification.
TEST_F(ShellBackground, ToolRunProgramLaunchesReadsAndReports) {
  tarvo::testing::ChildRun run;
  run.args = {"--workspace", workspace_.string(), "--conversation-dir", (root() / "conv").string(), "--wait-ms",
              "20000", "PowerShell", R"({"command":"echo done","run_in_background":true})", "TaskOutput",
              R"({"task_id":"@last_task_id"})"};
  run.timeout = std::chrono::seconds(60);
  auto result = tarvo::testing::run_child(tarvo::testing::built_program("shell_tool_run"), run);
  ASSERT_EQ(result.exit_code, std::optional<int>(0)) << result.err;
  std::vector<json> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 4u) << result.out;
  const std::string id = lines[0]["data"]["task_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^b[0-9a-f]{8}$"))) << id;
  EXPECT_EQ(json::parse(lines[1]["content"].get<std::string>())["lines"][0],
            "{\"role\":\"tool\",\"content\":\"Background command started: echo done\",\"tool_call_id\":"
            "\"call-1\",\"tool_name\":\"PowerShell\"}");
  EXPECT_NE(lines[2]["notification"].get<std::string>().find("<status>completed</status>"), std::string::npos);
  EXPECT_EQ(lines[3]["status_event"]["status"], "completed");
  auto file = transcript_lines(root() / "conv" / "tasks" / (id + ".jsonl"));
  const json completed_line = {{"role", "assistant"},
                               {"content", "Background command \"echo done\" completed (exit code 0)"}};
  EXPECT_EQ(file.back(), completed_line);
}

// The outcome table for commands that end on their own or by their timeout.
TEST_F(ShellBackground, OutcomeTable) {
  struct Case {
    const char* command;
    std::optional<int> timeout_ms;
    const char* summary_tail;
    const char* status;
    const char* result_prefix;
  };
  const Case cases[] = {
      {"sleep 30", 1000, "timed out", "failed", "Command timed out after 1s (exit code 124): sleep 30"},
      {"echo bad; exit 3", std::nullopt, "failed with exit code 3", "failed",
       "Command failed with exit code 3: echo bad; exit 3\nbad"},
      {"echo hi; (sleep 30 &)", std::nullopt, "completed (exit code 0)", "completed", "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string id = launch(c.command, c.timeout_ms);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_finished(id));
    auto queued = services->notifications->drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].text.find(std::string("<summary>Background command \"") + escape_xml_text(c.command) + "\" " +
                                  c.summary_tail + "</summary>"),
              std::string::npos)
        << queued[0].text;
    EXPECT_NE(queued[0].text.find(std::string("<status>") + c.status + "</status>"), std::string::npos);
    EXPECT_NE(queued[0].text.find(std::string("<result>") + c.result_prefix), std::string::npos) << queued[0].text;
  }
}

TEST_F(ShellBackground, OneMegabyteReachesTheTranscriptWholeAndTheNotificationCapped) {
  const std::string id = launch("head -c 1048576 /dev/zero | tr '\\0' a");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_finished(id));
  auto lines = transcript_lines(transcript(id));
  std::size_t output_bytes = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) output_bytes += lines[i]["content"].get<std::string>().size();
  EXPECT_EQ(output_bytes, 1048576u);
  auto queued = services->notifications->drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].text.find("<result>" + std::string(524288, 'a') + "\n[output truncated]</result>"),
            std::string::npos);
  EXPECT_NE(queued[0].text.find("completed (exit code 0)"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell

namespace tarvo::runtime::tools::shell {
namespace {

// A background command is held to the same folders, and its end names the write that was stopped.
TEST_F(ShellBackground, AStoppedWriteNamesThePathAndTheMode) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  auto c = context();
  auto capability = std::make_shared<CapabilityContext>(*c.capability_context);
  capability->path_permissions.mode = run::PermissionMode::DontAsk;
  capability->path_permissions.temporary_dirs = {{root() / "tmp"}};
  c.capability_context = capability;
  const std::string command = "D=" + outside.string() + "; echo x > \"$D/late.txt\"";
  auto r = call(json{{"command", command}, {"run_in_background", true}}, c);
  ASSERT_TRUE(r) << tool_error_text(r.error());
  const std::string id = r->data["task_id"];
  ASSERT_TRUE(wait_finished(id));
  auto queued = services->notifications->drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].text.find("Write blocked: " + (outside / "late.txt").string()), std::string::npos)
      << queued[0].text;
  EXPECT_NE(queued[0].text.find("dontAsk mode"), std::string::npos) << queued[0].text;
  EXPECT_FALSE(fs::exists(outside / "late.txt"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
