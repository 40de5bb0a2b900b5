/*
 * Drives the handlers that wake an idle lead and those that resume a conversation after a task
 * notification. Installing binds them to one set of services and advances a generation number; a
 * dispatch hands that number back and is refused once it belongs to services that were replaced.
 * The far end of both roads is a function in the run slots, which the tests replace with one that
 * records the call and, for a resume, gives a chosen answer. The handlers hold the state weakly,
 * so a wake may come after it is gone.
 */
#include "web_api/agent_runtimes/lead_wake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "logging/log_level.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/task_notification_wake.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/runs/resume_request.h"
#include "web_api/runs/run_slots.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using runtime::agent::AgentRuntimeServices;
using runtime::agent::WakeDispatchOutcome;

// Each call makes a supervisor and a queue of its own, which is what lets a test stand for a reset
// by installing a second set.
std::shared_ptr<const AgentRuntimeServices> fresh_services() {
  auto s = std::make_shared<AgentRuntimeServices>();
  s->lead_idle_supervisor = std::make_shared<runtime::agent::LeadIdleSupervisor>();
  s->task_notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
  return s;
}

class LeadWake : public ::testing::Test {
 protected:
  // The runtime has to run before anything is blocked on, and the slots are filled before install
  // reads them. Trace level lets the installation lines through to the log capture.
  void SetUp() override {
    logging::set_global_log_level(logging::Level::trace);
    runtime_.start();
    core(*state_).data_home = std::make_shared<const fs::path>(temp_.path());
    agent_slots(*state_).services_reset_lock = std::make_shared<async::AsyncMutex>();
    agent_slots(*state_).agent_services = std::make_shared<runtime::agent::AgentServicesSlot>(services_);
    agent_slots(*state_).task_wake = runtime::agent::TaskNotificationWake::create(runtime_.executor(), {});
    // Stands in for the start of a run. The request is recorded before the answer is chosen, so a
    // refused one counts in started() too. An empty answer_ accepts; any other text comes back as
    // an unprocessable error with that text.
    run_slots(*state_).start_or_queue_run = [this](std::shared_ptr<WebApiState>,
                                                   ResumeRequest request) -> async::Task<ApiResult<void>> {
      std::lock_guard lock(mutex_);
      started_.push_back(request);
      if (!answer_.empty()) co_return tl::unexpected(ApiError::unprocessable(answer_));
      co_return ApiResult<void>{};
    };
  }
  void install(std::shared_ptr<const AgentRuntimeServices> services) {
    async::block_on(runtime_.executor(), install_lead_wake_handlers(state_, std::move(services)));
  }
  // Asks about the queue of services_, the first set, so it is to be read before a test installs
  // another one.
  std::uint64_t generation() {
    return agent_slots(*state_).task_wake->is_current_wake_binding(services_->task_notifications).second;
  }
  // The spawn function gives the run id at once and the dispatch as a task of its own, which is
  // run to its end here.
  WakeDispatchOutcome dispatch(std::weak_ptr<WebApiState> weak, std::uint64_t gen,
                               std::string* run_id = nullptr) {
    auto spawn = resume_spawn_fn(std::move(weak))(gen, "conv-1");
    if (run_id) *run_id = spawn.run_id;
    return async::block_on(runtime_.executor(), std::move(spawn.dispatch));
  }
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }

  testing::TempDir temp_;
  async::Runtime runtime_{test::checked_runtime_options()};
  std::shared_ptr<const AgentRuntimeServices> services_ = fresh_services();
  std::shared_ptr<WebApiState> state_ =
      make_web_api_state(WebApiBootstrap{}, make_host_event_broadcast().first);
  std::mutex mutex_;
  std::vector<ResumeRequest> started_;
  std::string answer_;
};

TEST_F(LeadWake, InstallingTwiceKeepsTheFirstFunctions) {
  testing::ProcessLog log("app_lib::web_api");
  install(services_);
  const auto first = generation();
  install(services_);
  EXPECT_EQ(generation(), first + 1);  // every installation advances the binding
  auto messages = log.messages_with("");
  // Whole messages are compared, so each text must be the complete log line.
  auto count = [&](const std::string& text) { return std::count(messages.begin(), messages.end(), text); };
  EXPECT_EQ(count("[LeadIdleSupervisor] set_wake_fn installed"), 1);
  EXPECT_EQ(count("[LeadIdleSupervisor] set_wake_fn called twice; second call ignored"), 1);
  EXPECT_EQ(count("[task-notification-wake] spawn fn installed"), 1);
  EXPECT_EQ(count("[task-notification-wake] spawn fn already installed; ignored"), 1);
  const std::string metrics = testing::read_text_file(temp_.path() / "logs" / "metrics.jsonl");
  EXPECT_NE(metrics.find("\"agent.lead_idle.set_wake_fn\""), std::string::npos);
  EXPECT_NE(metrics.find("\"installed\":true"), std::string::npos);
}

TEST_F(LeadWake, LeadWakeFunctionReachesTheResumeAndHoldsTheStateWeakly) {
  struct Call {
    std::string session, agent, team;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  auto calls_mutex = std::make_shared<std::mutex>();
  // The recorder is captured by shared pointers because the wake runs on the runtime's threads and
  // may outlast the locals of this test.
  run_slots(*state_).resume_lead = [calls, calls_mutex](std::weak_ptr<WebApiState> weak, std::string session,
                                                        std::string agent,
                                                        std::string team) -> async::Task<void> {
    EXPECT_TRUE(weak.lock());
    std::lock_guard lock(*calls_mutex);
    calls->push_back({session, agent, team});
    co_return;
  };
  install(services_);
  auto supervisor = services_->lead_idle_supervisor;
  const runtime::agent::SessionAgentKey key{"conv-1", "lead"};
  async::block_on(runtime_.executor(), supervisor->mark_idle(key));
  EXPECT_TRUE(async::block_on(runtime_.executor(), supervisor->enqueue("team-a", key)));
  // Enqueueing returns before the resume has run, so the test waits for the recorded call.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(*calls_mutex);
    return !calls->empty();
  })) << "the lead wake function did not start the resume";
  {
    std::lock_guard lock(*calls_mutex);
    EXPECT_EQ((*calls)[0].session, "conv-1");
    EXPECT_EQ((*calls)[0].agent, "lead");
    EXPECT_EQ((*calls)[0].team, "team-a");
  }
}

TEST_F(LeadWake, ResumeDispatchTable) {
  install(services_);
  const auto gen = generation();
  struct Row {
    const char* name;
    std::string answer;
    WakeDispatchOutcome outcome;
  };
  // Both refusals arrive as the same kind of error, so the text alone separates them: the "in
  // progress" sentence gives Busy, the other one PermanentFailure.
  const Row rows[] = {
      {"started", "", WakeDispatchOutcome::Dispatched},
      {"already in progress", "该对话正在处理中", WakeDispatchOutcome::Busy},
      {"other refusal", "未登录", WakeDispatchOutcome::PermanentFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer_ = row.answer;
    const auto before = started();
    std::string run_id;
    EXPECT_EQ(dispatch(state_, gen, &run_id), row.outcome);
    // Has to stop the row on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(started(), before + 1);
    EXPECT_EQ(started_.back().message, "__resume_from_task_notification__");
    EXPECT_EQ(started_.back().conversation_id, "conv-1");
    EXPECT_EQ(started_.back().run_id, run_id);
    // The form of a version 4 UUID: the third group begins with 4, the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        run_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
}

TEST_F(LeadWake, ResumeOfEarlierServicesOrOfAGoneStateStartsNothing) {
  install(services_);
  const auto old_generation = generation();
  // A reset: fresh services, installed and swapped in.
  auto next = fresh_services();
  install(next);
  agent_slots(*state_).agent_services->replace(next);
  EXPECT_EQ(dispatch(state_, old_generation), WakeDispatchOutcome::PermanentFailure);
  EXPECT_EQ(started(), 0u);

  std::weak_ptr<WebApiState> weak = state_;
  auto hold = state_;
  state_.reset();
  hold.reset();
  // old_generation + 1 is the number the second installation gave out, so it is the gone state
  // that refuses here, not an outdated number.
  EXPECT_EQ(dispatch(weak, old_generation + 1), WakeDispatchOutcome::PermanentFailure);
  EXPECT_EQ(started(), 0u);
}

}  // namespace
}  // namespace tarvo::web_api
