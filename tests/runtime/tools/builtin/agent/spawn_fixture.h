/*
 * Runs launcher and tool cases on a real runtime with a hand-driven clock, so a test decides when
 * a worker finishes. The constructor fills `services` and `context`, and SetUp starts the runtime.
 * A test then sets services.worker, builds a launcher or tool from `services`, and drives it with
 * run(), or with start() and await_future() when it has to act in between. The tasks,
 * notifications and clock are shared with the launcher, so their state can be read directly.
 * TearDown cancels the context before it stops the runtime.
 */
#pragma once
// A real launcher over real registries, task store, notification queue and a temporary user root, driven
// by fake sub-agent workers that answer at once, sleep on a manual clock, wait for their stop, or throw.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "llm/gateway.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/events/event_bus.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/builtin/agent/agent_tool.h"
#include "runtime/tools/builtin/agent/default_launcher.h"
#include "storage/current_user_storage.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::tools::builtin::agent::testing {

// A signed-in user whose root is a temporary folder, or nobody.
class FakeUserScope final : public storage::UserPathsProvider {
 public:
  explicit FakeUserScope(std::optional<std::filesystem::path> user_root) : root_(std::move(user_root)) {}
  std::optional<storage::UserPaths> paths() const override {
    if (!root_) return std::nullopt;
    return storage::UserPaths{root_->parent_path(), *root_};
  }
  Result<storage::UserPaths> require_paths() const override {
    // Tested before paths() is dereferenced, since that optional is empty when nobody is signed
    // in.
    if (!root_) return fail("未登录");
    return *paths();
  }

 private:
  std::optional<std::filesystem::path> root_;
};

inline Result<runtime::agent::SubagentRunOutput> run_output(std::string text, std::uint64_t iterations = 1) {
  runtime::agent::SubagentRunOutput out;
  out.final_output = text;
  // The text is copied into final_output first and moved only here; the other way round,
  // final_output would be filled from a moved-from string.
  out.envelope.output = std::move(text);
  out.iterations = iterations;
  return out;
}

inline runtime::agent::AgentDefinition definition(std::string name, std::string prompt = "You help.") {
  runtime::agent::AgentDefinition d;
  d.name = std::move(name);
  // Built from d.name because `name` was moved from on the line above: "explore" gives "does
  // explore".
  d.description = "does " + d.name;
  d.system_prompt = std::move(prompt);
  return d;
}

// A file that can't be opened gives an empty vector, not an error. A newline at the end adds no
// empty line: "a\nb\n" gives two entries.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SpawnFixture : public ::testing::Test {
 protected:
  explicit SpawnFixture(async::Runtime::Options options = test::checked_runtime_options()) : rt(options) {
    storage::register_data_home_dir(tarvo::testing::program_test_home().tarvo_home());
    agents->register_agent_definition(definition("general-purpose"));
    agents->register_agent_definition(definition("explore"));
    services.base.tool_registry = std::make_shared<registry::ToolRegistry>();
    services.base.gateway = std::make_shared<llm::LlmGateway>();
    services.base.app_settings = std::make_shared<runtime::agent::WorkerAppSettings>();
    services.base.event_sink = std::make_shared<const events::EventBus>(bus);
    services.agents = agents;
    services.tasks = tasks;
    services.notifications = notifications;
    services.user_scope = std::make_shared<FakeUserScope>(user_root);
    services.environment_section = [](EnvironmentSectionInput) -> async::Task<std::string> { co_return ""; };
    // The launcher holds a plain pointer to the fixture's clock, so it must not be used once the
    // fixture is gone.
    services.clock = &clock;
    context.conversation_id = "conv-1";
    context.run_id = "run-1";
    context.tool_call_id = "call-1";
    context.cancellation = cancellation::new_cancellation_handle();
  }
  // Tasks make no progress before this, so a derived SetUp has to call it ahead of its first
  // run().
  void SetUp() override { rt.start(); }
  void TearDown() override {
    // Workers left waiting for their stop (backgrounded ones) are woken first: a wait on a cancellation
    // handle is held by the handle itself, so a runtime stopped under it would leave the wait behind.
    if (context.cancellation) cancellation::cancel_handle_with_reason(context.cancellation, cancellation::CancellationReason::UserCancelled);
    rt.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt.executor(), std::move(task));
  }
  // Returns at once with a future, for cases that must move the clock or cancel while the task is
  // still pending.
  template <class T>
  std::future<T> start(async::Task<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  }
  // Throws after recording the failure because there may be no T to return. An exception thrown by
  // the task itself comes out of get().
  template <class T>
  static T await_future(std::future<T>& f) {
    if (f.wait_for(test::kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the launch did not answer in time";
      throw std::runtime_error("launch did not answer");
    }
    return f.get();
  }
  // Waits until `n` tasks sleep on the manual clock.
  void wait_sleepers(std::size_t n) {
    // Call this before moving the clock, so the sleeps under test are already registered. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() >= n; })) << "sleepers: " << clock.sleepers();
  }

  // Builds a new launcher from `services` as they stand, so a worker has to be set before the
  // call.
  std::shared_ptr<DefaultSpawnSubagentLauncher> launcher() {
    return std::make_shared<DefaultSpawnSubagentLauncher>(services);
  }
  AgentTool tool() { return AgentTool(launcher(), agents); }
  std::filesystem::path transcript_of(const std::string& id) const {
    return user_root / "subagent_transcripts" / (id + ".jsonl");
  }

  // Workers.
  static runtime::agent::SubagentWorkerFn answers(std::string text) {
    return
        [text](runtime::agent::SubagentWorkerSetup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> { co_return run_output(text); };
  }
  runtime::agent::SubagentWorkerFn sleeps_then_answers(std::chrono::milliseconds d, std::string text) {
    // The captures live in the closure and not in the coroutine's frame, so the stored worker
    // function must outlive the run, and so must the fixture behind `this`.
    return [this, d, text](runtime::agent::SubagentWorkerSetup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
      // With d of 100 ms the answer comes only after the test has moved the manual clock that far;
      // real time doesn't count.
      co_await clock.sleep_for(d);
      co_return run_output(text);
    };
  }
  // Sleeps on the manual clock until stopped through its own handle, then answers normally.
  static runtime::agent::SubagentWorkerFn answers_after_stop(std::string text) {
    return [text](runtime::agent::SubagentWorkerSetup setup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
      // Without a stop this never returns. A normal answer after the stop lets a test see what the
      // launcher does with a late success.
      co_await cancellation::wait_for_cancellation(setup.cancellation);
      co_return run_output(text);
    };
  }

  // Declared before user_root, whose initialiser asks it for its path.
  tarvo::testing::TempDir temp;
  std::filesystem::path user_root = temp.path() / "users" / "t_1__u_2";
  async::ManualClock clock;
  events::EventBus bus = events::new_event_bus();
  std::shared_ptr<runtime::agent::AgentRegistry> agents = std::make_shared<runtime::agent::AgentRegistry>();
  std::shared_ptr<runtime::agent::AsyncTaskStore> tasks = std::make_shared<runtime::agent::AsyncTaskStore>();
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications =
      std::make_shared<runtime::agent::TaskNotificationQueue>();
  LauncherServices services;
  ToolExecutionContext context;
  // Declared last and so destroyed first, while the clock, bus and stores that its tasks may use
  // still exist.
  async::Runtime rt;
};

}  // namespace tarvo::runtime::tools::builtin::agent::testing
