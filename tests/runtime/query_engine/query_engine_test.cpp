#include "runtime/query_engine/query_engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/uuid.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

class FakeTool : public RuntimeTool {
 public:
  explicit FakeTool(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    auto entry = tools::new_catalog_tool_entry("edit", "Edit workspace file");
    entry.capabilities = keys_;
    co_return entry;
  }

 private:
  std::vector<std::string> keys_;
};

// A dispatcher behind the tool framework's interface: each tool name has a scripted answer; the tool
// "wait" runs until its call handle is cancelled (answering with the reason) or the test lets it finish.
class FakeDispatcher : public ToolDispatcher {
 public:
  std::map<std::string, ToolDispatchAnswer> answers;
  std::map<std::string, bool> cancel_flags;  // tools not listed are unknown
  std::map<std::string, std::shared_ptr<RuntimeTool>> tools;

  std::optional<bool> query_tool_cancel_flag(const std::string& name) const override {
    auto it = cancel_flags.find(name);
    if (it == cancel_flags.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<RuntimeTool> find_tool(const std::string& name) const override {
    auto it = tools.find(name);
    return it == tools.end() ? nullptr : it->second;
  }
  async::Task<ToolDispatchAnswer> dispatch(ToolExecutionContext context, RuntimeToolCall call) override {
    {
      std::lock_guard lock(mutex_);
      contexts_.push_back(context);
      started_ = true;
    }
    started_cv_.notify_all();
    if (call.name == "wait") {
      // Polls the call's handle while waiting for the test's permission to finish.
      for (;;) {
        if (auto reason = cancellation_reason(context.cancel))
          co_return ToolError{tool_error::ExecutionFailed{std::string(interrupted_tool_message(reason))}};
        if (finish_allowed_.load()) co_return ToolResult{"finished", false, std::nullopt};
        co_await async::sleep_for(std::chrono::milliseconds(5));
      }
    }
    auto it = answers.find(call.name);
    if (it == answers.end()) co_return ToolError{tool_error::ExecutionFailed{"unknown tool " + call.name}};
    co_return it->second;
  }

  void allow_finish() { finish_allowed_ = true; }
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return started_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  }
  std::vector<ToolExecutionContext> contexts() {
    std::lock_guard lock(mutex_);
    return contexts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_cv_;
  bool started_ = false;
  std::atomic<bool> finish_allowed_{false};
  std::vector<ToolExecutionContext> contexts_;
};

// Records every envelope; can refuse envelopes of one event kind.
class EventRecorder : public RuntimeEventSink {
 public:
  std::optional<std::size_t> refuse_index;

  async::Task<Status> handle(std::shared_ptr<const RuntimeEventEnvelope> envelope) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(*envelope);
    }
    if (refuse_index && envelope->event.index() == *refuse_index) co_return fail("bus refused the event");
    co_return Status{};
  }
  // The tool events seen, in order, by kind.
  std::vector<std::string> tool_kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      if (std::holds_alternative<event::ToolExecuting>(e.event)) out.push_back("executing");
      if (std::holds_alternative<event::ToolCompleted>(e.event)) out.push_back("completed");
    }
    return out;
  }
  std::optional<event::ToolCompleted> completed() {
    std::lock_guard lock(mutex_);
    for (const auto& e : seen_)
      if (auto* c = std::get_if<event::ToolCompleted>(&e.event)) return *c;
    return std::nullopt;
  }
  std::vector<RuntimeEventEnvelope> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<RuntimeEventEnvelope> seen_;
};

bool is_tool_message_id(const std::string& id) {
  return id.rfind("tool-", 0) == 0 && Uuid::parse(id.substr(5)).has_value();
}

class ToolCallExecution : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    rt_.start();
    engine_->dispatcher = dispatcher_;
    engine_->bus = new_event_bus();
    engine_->run_context =
        AgentRunContext{"conv-1", "run-1", PermissionMode::AcceptEdits, new_cancellation_handle()};
    subscribe_runtime_events(engine_->bus, recorder_);
  }

  RuntimeToolCall call(std::string name, json input = json{{"path", "a.txt"}}) {
    return RuntimeToolCall{"call-1", std::move(name), std::nullopt, std::move(input)};
  }
  std::optional<Result<ToolCallOutcome>> execute(RuntimeToolCall c) {
    return testing::run_on(rt_, execute_tool_call(engine_, engine_->run_context, std::move(c)));
  }
  std::optional<ToolCallOutcome> round(RuntimeToolCall c) {
    return testing::run_on(rt_, execute_round_tool_call(engine_, std::move(c)));
  }

  async::Runtime rt_{async::Runtime::Options{1, 1}};
  std::shared_ptr<FakeDispatcher> dispatcher_ = std::make_shared<FakeDispatcher>();
  std::shared_ptr<QueryEngine> engine_ = std::make_shared<QueryEngine>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
};

TEST_F(ToolCallExecution, DispatcherAnswersMapToOutcomesAndEvents) {
  dispatcher_->tools["edit"] =
      std::make_shared<FakeTool>(std::vector<std::string>{"workspace:read", "workspace:write"});
  dispatcher_->answers = {
      {"ok", ToolResult{"done", false, std::nullopt}},
      {"invalid", ToolError{tool_error::InputValidation{"invalid", "missing field `path`"}}},
      {"denied", ToolError{tool_error::PermissionDenied{"outside the workspace"}}},
      {"failed", ToolError{tool_error::ExecutionFailed{"disk full"}}},
      {"edit", dispatch::Ask{"Ask { reason: \"write a.txt\" }"}},
      {"question", dispatch::InteractionNeeded{json{{"question", "which?"}}}},
  };
  struct Case {
    std::string tool;
    std::string kind;  // completed, ask, interaction
    std::vector<std::string> events;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"ok", "completed", {"executing", "completed"}, "done", false},
      {"invalid",
       "completed",
       {"executing", "completed"},
       "InputValidationError for tool 'invalid': missing field `path`",
       true},
      {"denied", "completed", {"executing", "completed"}, "permission denied: outside the workspace", true},
      {"failed", "completed", {"executing", "completed"}, "tool execution failed: disk full", true},
      {"unknown",
       "completed",
       {"executing", "completed"},
       "tool execution failed: unknown tool unknown",
       true},
      {"edit", "ask", {"executing"}, "", false},
      {"question", "interaction", {"executing"}, "", false},
  };
  tarvo::testing::ProcessLog log("app_lib::runtime::query_engine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    recorder_ = std::make_shared<EventRecorder>();
    engine_->bus = new_event_bus();
    subscribe_runtime_events(engine_->bus, recorder_);
    auto r = execute(call(c.tool));
    ASSERT_TRUE(r && r->has_value());
    const ToolCallOutcome& o = **r;
    EXPECT_EQ(recorder_->tool_kinds(), c.events);
    auto executing = std::get<event::ToolExecuting>(recorder_->seen().front().event);
    EXPECT_EQ(executing, (event::ToolExecuting{"call-1", c.tool, json{{"path", "a.txt"}}}));
    EXPECT_EQ(recorder_->seen().front().conversation_id, "conv-1");
    EXPECT_EQ(recorder_->seen().front().run_id, "run-1");
    if (c.kind == "completed") {
      const auto& done = std::get<outcome::Completed>(o);
      EXPECT_EQ(done.result.content, c.content);
      EXPECT_EQ(done.result.is_error, c.is_error);
      if (c.is_error) {
        EXPECT_EQ(done.result.result_size_limit, 8000u);
      }
      EXPECT_TRUE(is_tool_message_id(done.message_id)) << done.message_id;
      auto event = recorder_->completed();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->content, c.content);
      EXPECT_EQ(event->is_error, c.is_error);
      EXPECT_EQ(event->message_id, done.message_id);
      EXPECT_EQ(event->tool_call_id, "call-1");
      EXPECT_TRUE(event->duration_ms.has_value());
    } else if (c.kind == "ask") {
      const auto& ask = std::get<outcome::AskRequired>(o);
      EXPECT_EQ(ask.decision, "Ask { reason: \"write a.txt\" }");
      EXPECT_EQ(ask.capability_keys, (std::vector<std::string>{"workspace:read", "workspace:write"}));
      EXPECT_EQ(ask.input, (json{{"path", "a.txt"}}));
    } else {
      const auto& need = std::get<outcome::InteractionRequired>(o);
      EXPECT_EQ(need.payload, (json{{"question", "which?"}}));
      EXPECT_EQ(need.tool_name, "question");
    }
  }
  std::lock_guard lock(engine_->denials->mutex);
  EXPECT_EQ(engine_->denials->denials,
            (std::vector<PermissionDenial>{{"denied", "call-1", "outside the workspace"}}));
  auto asks = log.messages_with("returned Ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0],
            "run_tool_call_with_bus: tool 'edit' returned Ask — surfacing as AskRequired outcome for pending "
            "permission routing. Decision: Ask { reason: \"write a.txt\" }");
}

TEST_F(ToolCallExecution, FailedEmitFailsOnlyThatCall) {
  dispatcher_->answers["ok"] = ToolResult{"done", false, std::nullopt};
  struct Case {
    std::size_t refused;
    bool dispatched;
  };
  const std::size_t executing_index = RuntimeEvent(event::ToolExecuting{}).index();
  const std::size_t completed_index = RuntimeEvent(event::ToolCompleted{}).index();
  for (const auto& c : {Case{executing_index, false}, Case{completed_index, true}}) {
    recorder_->refuse_index = c.refused;
    const auto before = dispatcher_->contexts().size();
    auto r = execute(call("ok"));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "bus refused the event");
    EXPECT_EQ(dispatcher_->contexts().size() - before, c.dispatched ? 1u : 0u);

    auto in_round = round(call("ok"));
    ASSERT_TRUE(in_round);
    const auto& done = std::get<outcome::Completed>(*in_round);
    EXPECT_EQ(done.result, (ToolResult{"Error: bus refused the event", true, 8000}));
    EXPECT_TRUE(is_tool_message_id(done.message_id));
  }
  recorder_->refuse_index.reset();
  auto ok = execute(call("ok"));
  ASSERT_TRUE(ok && ok->has_value()) << "the next call goes through";
}

TEST_F(ToolCallExecution, WithoutDispatcherTheRoundGetsAFailedResult) {
  engine_->dispatcher.reset();
  auto r = execute(call("ok"));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().message(), "tool dispatcher not configured");
  auto o = round(call("ok"));
  ASSERT_TRUE(o);
  const auto& done = std::get<outcome::Completed>(*o);
  EXPECT_EQ(done.tool_call_id, "call-1");
  EXPECT_EQ(done.result, (ToolResult{"Error: tool dispatcher not configured", true, 8000}));
  EXPECT_TRUE(is_tool_message_id(done.message_id)) << done.message_id;
  EXPECT_TRUE(recorder_->seen().empty());
}

class FakeStore : public PermissionStore {
 public:
  TurnPermissionContext snapshot;
  TurnPermissionContext snapshot_path_permissions() const override { return snapshot; }
};

class FakeTeams : public TeamRegistry {
 public:
  async::Task<std::optional<std::string>> active_team_name(std::string conversation_id) override {
    if (conversation_id == "conv-1") co_return std::string("team-a");
    co_return std::nullopt;
  }
};

TEST_F(ToolCallExecution, PermissionContextOfACall) {
  dispatcher_->answers["ok"] = ToolResult{"done", false, std::nullopt};
  auto store = std::make_shared<FakeStore>();
  store->snapshot.additional_working_directories = {{"/work/a", "session"}};
  store->snapshot.path_allow_rules = {"allow:/work/**"};
  store->snapshot.path_deny_rules = {"ignored: the store gives only dirs and allow rules"};
  store->snapshot.user_home_folders = {"/ignored"};
  auto fixed = std::make_shared<TurnPermissionContext>();
  fixed->user_home_folders = {home().string() + "/"};  // the profile folder written another way
  fixed->path_allow_rules = {"fixed-rule"};
  fixed->path_deny_rules = {"fixed-deny"};
  engine_->default_folder = "/default";
  {
    std::lock_guard lock(engine_->run_local_grants->mutex);
    engine_->run_local_grants->grants = {{"/work/a", "run"}, {"/work/b", "run"}};
  }
  {
    std::lock_guard lock(engine_->deny_scopes->mutex);
    engine_->deny_scopes->scopes = {{"run-1", {"/secret"}}, {"run-2", {"/other"}}};
  }
  engine_->team_registry = std::make_shared<FakeTeams>();

  struct Case {
    const char* name;
    std::shared_ptr<PermissionStore> store;
    std::shared_ptr<const TurnPermissionContext> fixed;
    std::optional<std::string> workspace;
    std::vector<std::filesystem::path> homes;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::filesystem::path> root;
    std::map<std::string, std::string> dirs;
  };
  const Case cases[] = {
      {"store",
       store,
       fixed,
       "/ws",
       {home()},
       {"allow:/work/**"},
       {"/secret"},
       "/ws",
       {{"/work/a", "session"}, {"/work/b", "run"}}},
      {"fixed context",
       nullptr,
       fixed,
       std::nullopt,
       {home().string() + "/"},
       {"fixed-rule"},
       {"fixed-deny", "/secret"},
       "/default",
       {{"/work/a", "run"}, {"/work/b", "run"}}},
      {"neither",
       nullptr,
       nullptr,
       std::nullopt,
       {home()},
       {},
       {"/secret"},
       "/default",
       {{"/work/a", "run"}, {"/work/b", "run"}}},
  };
  tarvo::testing::ProcessLog log("app_lib::runtime::query_engine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->permission_store = c.store;
    engine_->fixed_permission_context = c.fixed;
    engine_->authorized_workspace = c.workspace;
    ASSERT_TRUE(execute(call("ok")));
    const auto ctx = dispatcher_->contexts().back();
    EXPECT_EQ(ctx.permissions.user_home_folders, c.homes);
    EXPECT_EQ(ctx.permissions.path_allow_rules, c.allow);
    EXPECT_EQ(ctx.permissions.path_deny_rules, c.deny);
    EXPECT_EQ(ctx.permissions.primary_root, c.root);
    EXPECT_EQ(ctx.permissions.additional_working_directories, c.dirs);
    EXPECT_EQ(ctx.permissions.mode, PermissionMode::AcceptEdits);
    EXPECT_EQ(ctx.mode, PermissionMode::AcceptEdits);
    EXPECT_EQ(ctx.conversation_id, "conv-1");
    EXPECT_EQ(ctx.run_id, "run-1");
    EXPECT_EQ(ctx.active_team_name, "team-a");
    ASSERT_TRUE(ctx.progress);
    EXPECT_EQ(ctx.progress->debug_text(),
              R"(BusBackedToolProgressSink { session_id: "conv-1", run_id: "run-1" })");
  }
  auto lines = log.messages_with("[build_turn_permission_ctx]");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[build_turn_permission_ctx] mode=AcceptEdits primary_root=Some(\"/ws\") "
            "additional_working_dirs=[\"/work/a\", "
            "\"/work/b\"] allow_rules_count=1 deny_rules_count=1");
}

// The call's handle is a child of the round's handle, which follows the run's unless shielded.
TEST_F(ToolCallExecution, RunCancellationReachesTheRunningCallUnlessShielded) {
  struct Case {
    const char* name;
    std::optional<bool> flag;  // none: the tool is unknown to the dispatcher
    CancellationReason reason;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"shielded tool, SoftStop: runs to its end", true, CancellationReason::SoftStop, "finished", false},
      {"unknown tool, SoftStop: runs to its end", std::nullopt, CancellationReason::SoftStop, "finished",
       false},
      {"plain tool, SoftStop reaches it", false, CancellationReason::SoftStop,
       "tool execution failed: Tool execution was interrupted before completion.", true},
      {"shielded tool, UserCancelled reaches it", true, CancellationReason::UserCancelled,
       "tool execution failed: Tool execution was interrupted by user cancellation.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_ = std::make_shared<FakeDispatcher>();
    if (c.flag) dispatcher_->cancel_flags["wait"] = *c.flag;
    engine_->dispatcher = dispatcher_;
    engine_->run_context.cancel = new_cancellation_handle();

    auto future = boost::asio::co_spawn(rt_.executor(), execute_round_tool_call(engine_, call("wait")),
                                        boost::asio::use_future);
    ASSERT_TRUE(dispatcher_->wait_started()) << "the call never reached the dispatcher";
    cancel_handle_with_reason(engine_->run_context.cancel, c.reason);
    // A call the cancellation reached ends by itself; a shielded one only once it is let finish.
    if (c.content == "finished") {
      EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
          << "a shielded call must not stop";
      dispatcher_->allow_finish();
    }
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the call did not end";
    const auto done = std::get<outcome::Completed>(future.get());
    EXPECT_EQ(done.result.content, c.content);
    EXPECT_EQ(done.result.is_error, c.is_error);
  }
}

}  // namespace
}  // namespace tarvo::runtime
