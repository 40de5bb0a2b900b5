#include "runtime/tools/shell/shell_task_finish.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "runtime/tools/shell/task_status_recorder.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::tools::shell {
namespace {

using runtime::agent::AsyncTaskStatus;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ShellTaskFinish : public ::testing::Test {
 protected:
  ShellTaskFinish() {
    services.task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    services.notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
    services.status_sink = sink;
  }
  std::filesystem::path transcript() const { return dir.path() / "tasks" / "b00000001.jsonl"; }
  void register_task(AsyncTaskStatus status) {
    services.task_store->upsert(runtime::agent::AsyncTaskRecord{"b00000001", transcript(), "the description", "conv",
                                                       cancellation::new_cancellation_handle(), status},
                                runtime::agent::BackgroundTaskType::LocalBash);
  }
  ShellTaskEnd end(std::string status, bool notify) const {
    return ShellTaskEnd{"b00000001", transcript(), "conv", "run-1", "call-1", std::move(status),
                        "Background command \"d\" ended", "out", notify};
  }

  testing::TempDir dir;
  std::shared_ptr<TaskStatusRecorder> sink = std::make_shared<TaskStatusRecorder>();
  BackgroundTaskServices services;
};

// Each row: the store before the finish, the finish, and what must follow from it.
TEST_F(ShellTaskFinish, FirstTerminalStatusWinsAndOnlyTheWinnerReports) {
  struct Case {
    const char* name;
    std::optional<AsyncTaskStatus> before;  // none: the store no longer has the task
    const char* status;
    bool notify;
    AsyncTaskStatus after;
    const char* final_line;  // nullptr: nothing written
    const char* event;       // nullptr: no event
    const char* notified;    // the <status> line, nullptr: nothing queued
  };
  const Case cases[] = {
      {"completes", AsyncTaskStatus::Running, "completed", true, AsyncTaskStatus::Completed,
       R"({"role":"assistant","content":"Background command \"d\" ended"})", "completed", "completed"},
      {"fails", AsyncTaskStatus::Backgrounded, "failed", true, AsyncTaskStatus::Failed,
       R"({"role":"tool","content":"","error":"Background command \"d\" ended"})", "failed", "failed"},
      {"interrupted turn", AsyncTaskStatus::Running, "killed", true, AsyncTaskStatus::Killed,
       R"({"role":"tool","content":"","error":"Background command \"d\" ended"})", "cancelled", "killed"},
      {"TaskStop already marked it", AsyncTaskStatus::Killed, "killed", false, AsyncTaskStatus::Killed,
       R"({"role":"tool","content":"","error":"Background command \"d\" ended"})", "cancelled", nullptr},
      {"TaskStop during the drain", AsyncTaskStatus::Killed, "completed", true, AsyncTaskStatus::Killed, nullptr,
       nullptr, nullptr},
      {"already completed", AsyncTaskStatus::Completed, "failed", true, AsyncTaskStatus::Completed, nullptr,
       nullptr, nullptr},
      {"completed then killed", AsyncTaskStatus::Completed, "killed", true, AsyncTaskStatus::Completed, nullptr,
       nullptr, nullptr},
      {"missing task", std::nullopt, "killed", true, AsyncTaskStatus::Running, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "tasks");
    sink->clear();
    (void)services.notifications->drain();
    services.task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    if (c.before) register_task(*c.before);

    finish_shell_task(services, end(c.status, c.notify));

    if (c.before) { EXPECT_EQ(services.task_store->get("b00000001")->status, c.after); }
    if (c.final_line) {
      EXPECT_EQ(read_all(transcript()), std::string(c.final_line) + "\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(transcript()));
    }
    if (c.event) {
      ASSERT_EQ(sink->events().size(), 1u);
      EXPECT_EQ(sink->events()[0].status, c.event);
      EXPECT_EQ(sink->events()[0].subject, "the description");
      EXPECT_EQ(sink->events()[0].parent_run_id, std::optional<std::string>("run-1"));
    } else {
      EXPECT_TRUE(sink->events().empty());
    }
    auto queued = services.notifications->drain();
    if (c.notified) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_NE(queued[0].text.find(std::string("  <status>") + c.notified + "</status>\n"), std::string::npos);
      EXPECT_EQ(queued[0].conversation_id, "conv");
    } else {
      EXPECT_TRUE(queued.empty());
    }
  }
}

TEST_F(ShellTaskFinish, NotificationEscapesValuesWhileTranscriptAndEventKeepRawText) {
  services.task_store->upsert(runtime::agent::AsyncTaskRecord{"b00000001", transcript(), std::nullopt, "conv",
                                                     cancellation::new_cancellation_handle(), AsyncTaskStatus::Running},
                              runtime::agent::BackgroundTaskType::LocalBash);
  auto e = end("completed", true);
  e.summary = "a < b & c";
  e.result = "x > y 'q' \"z\"";
  finish_shell_task(services, e);
  auto queued = services.notifications->drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text, "<task-notification>\n"
                            "  <task-id>b00000001</task-id>\n"
                            "  <tool-use-id>call-1</tool-use-id>\n"
                            "  <output-file>" + transcript().string() + "</output-file>\n"
                            "  <status>completed</status>\n"
                            "  <summary>a &lt; b &amp; c</summary>\n"
                            "  <result>x &gt; y 'q' \"z\"</result>\n"
                            "</task-notification>");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].subject, "a < b & c");  // no description: the summary, raw
  EXPECT_EQ(read_all(transcript()), "{\"role\":\"assistant\",\"content\":\"a < b & c\"}\n");
}

TEST_F(ShellTaskFinish, StatusTextsMapToStoreAndEventStatuses) {
  EXPECT_EQ(terminal_status_from_text("completed"), AsyncTaskStatus::Completed);
  EXPECT_EQ(terminal_status_from_text("killed"), AsyncTaskStatus::Killed);
  EXPECT_EQ(terminal_status_from_text("failed"), AsyncTaskStatus::Failed);
  EXPECT_EQ(terminal_status_from_text("Completed"), AsyncTaskStatus::Failed);
  EXPECT_EQ(event_status_text("killed"), "cancelled");
  EXPECT_EQ(event_status_text("completed"), "completed");
  EXPECT_EQ(event_status_text("failed"), "failed");
}

TEST_F(ShellTaskFinish, BusSinkEmitsTheStatusChangeOnlyWithAParentRun) {
  async::Runtime rt(tarvo::test::checked_runtime_options());
  rt.start();
  auto bus = events::new_event_bus();
  EventBusTaskStatusSink bus_sink(bus, rt.executor());
  bus_sink.send_task_status_event(ShellTaskStatusEvent{"conv", "b1", "cancelled", "nap", std::nullopt});
  bus_sink.send_task_status_event(ShellTaskStatusEvent{"conv", "b2", "cancelled", "nap", "run-9"});
  ASSERT_TRUE(tarvo::test::wait_until([&] { return bus.replay_size() >= 1; })) << "no event reached the bus";
  rt.stop();
  auto seen = bus.replay_snapshot();
  ASSERT_EQ(seen.size(), 1u);  // the one without a parent run is skipped
  EXPECT_EQ(seen[0].conversation_id, "conv");
  EXPECT_EQ(seen[0].run_id, "run-9");
  const auto* changed = std::get_if<events::event::TaskStatusChanged>(&seen[0].event);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(*changed, (events::event::TaskStatusChanged{"b2", "cancelled", "nap", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
