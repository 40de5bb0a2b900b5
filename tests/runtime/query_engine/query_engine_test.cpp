/*
 * Runs tool calls through the query engine with scripted tools and checks the outcome, the events
 * on the bus, the context the tool receives and how cancellation reaches it. The fixture wires one
 * engine to a dispatcher, a bus and a recorder; a test then swaps engine members, runs a call on
 * the runtime and reads the results back from the recorder and the tool. execute() shows a failure
 * as an error Result, while round() shows the same failure as a completed call with an error
 * answer. Engine members are changed between calls, not during one, except for the cancellation
 * that a test sends to a running call.
 */
#include "runtime/query_engine/query_engine.h"
#include "runtime/query_engine/tool_progress_sink.h"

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
#include "common/async/task.h"
#include "common/uuid.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

using tools::PermissionAsk;
using tools::PermissionDeny;
using tools::PermissionReason;
using tools::ToolCallResult;
using tools::ToolError;

// A tool with a scripted pre-check, validation and answer. The tool "wait" runs until its call handle is
// cancelled (answering with the reason) or the test lets it finish.
class ScriptedTool : public tools::RuntimeTool {
 public:
  // An empty `answer` is what makes call() wait, whatever the name is. With a value, call()
  // returns it at once and does not look at the cancellation handle.
  ScriptedTool(std::string name, std::optional<ToolCallResult> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}

  // Reported as the capabilities of the catalog entry; the ask case expects them back, in this
  // order, as the outcome's capability_keys. This and the next three fields are read without the
  // mutex, so set them before the call starts.
  std::vector<std::string> keys;
  // Empty lets the call go on to call(); an ask or a deny placed here is what the dispatcher gets
  // from check_permissions().
  std::optional<tools::PermissionResult> pre_check;
  std::optional<ToolError> invalid;
  // True asks for the shielded handle, which SoftStop does not reach but UserCancelled does.
  bool cancel_flag = true;

  std::string name() const override { return name_; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    auto entry = tools::new_catalog_tool_entry(name_, "scripted");
    entry.capabilities = keys;
    co_return entry;
  }
  bool cancellation_flag() const override { return cancel_flag; }
  tools::ToolValidation validate_input(const json&) const override {
    if (invalid) return tl::unexpected(*invalid);
    return {};
  }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    co_return pre_check;
  }
  // Stores the context before it can wait or answer, so the size of contexts() tells how many
  // calls got as far as the tool. The method is const, hence the mutable members.
  async::Task<ToolCallResult> call(json, tools::ToolExecutionContext context) const override {
    {
      // The inner block releases the lock before the first co_await; the mutex must not stay held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      contexts_.push_back(context);
      started_ = true;
    }
    started_cv_.notify_all();
    if (!answer_) {
      // Polls the call's handle while waiting for the test's permission to finish.
      for (;;) {
        // Cancellation is checked before the permission to finish, so when both are set the call
        // answers as interrupted. An answer of "finished" therefore means that the handle was not
        // yet cancelled at that poll.
        if (auto reason = cancellation::cancellation_reason(context.cancellation))
          co_return tl::unexpected(tools::execution_failed(std::string(cancellation::interrupted_tool_message(reason))));
        if (finish_allowed_.load()) co_return tools::tool_result_ok(name_, "finished", json{});
        co_await async::sleep_for(std::chrono::milliseconds(5));  // the tool's own polling, as above
      }
    }
    co_return *answer_;
  }

  // The flag is atomic because the test thread sets it while the runtime's thread polls it. It is
  // not reset, so later calls to the same tool finish at their first poll.
  void allow_finish() { finish_allowed_ = true; }
  // Gives false after 30 seconds instead of hanging the test. The predicate covers a call that
  // started before the wait began, as well as spurious wakeups.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return started_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; });
  }
  // Returns a copy made under the lock, so the caller can inspect it while other calls add theirs.
  std::vector<tools::ToolExecutionContext> contexts() {
    std::lock_guard lock(mutex_);
    return contexts_;
  }

 private:
  std::string name_;
  std::optional<ToolCallResult> answer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable started_cv_;
  // Stays true after the first call, so wait_started() can signal one start per tool object; a
  // test that needs another start makes a new tool.
  mutable bool started_ = false;
  std::atomic<bool> finish_allowed_{false};
  mutable std::vector<tools::ToolExecutionContext> contexts_;
};

// The shared pointer lets a test keep hold of the tool after registering it, to let it finish or
// to read its contexts.
std::shared_ptr<ScriptedTool> scripted(std::string name, std::optional<ToolCallResult> answer) {
  return std::make_shared<ScriptedTool>(std::move(name), std::move(answer));
}

std::shared_ptr<tools::ToolDispatcher> new_dispatcher() {
  return std::make_shared<tools::ToolDispatcher>(std::make_shared<tools::StorelessCapabilityResolver>());
}

using testing::EventRecorder;

// Refuses the envelopes whose event has the variant index `index`.
EventRecorder::Refusal refuse_index(std::size_t index) {
  return [index](const events::RuntimeEventEnvelope& e, std::size_t) -> std::optional<std::string> {
    if (e.event.index() == index) return "bus refused the event";
    return std::nullopt;
  };
}

// The tool events seen, in order, by kind.
std::vector<std::string> tool_kinds(const EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const auto& e : recorder.events()) {
    if (std::holds_alternative<events::event::ToolExecuting>(e.event)) out.push_back("executing");
    if (std::holds_alternative<events::event::ToolCompleted>(e.event)) out.push_back("completed");
  }
  return out;
}

bool is_tool_message_id(const std::string& id) {
  // The prefix test comes first because substr(5) throws on an id shorter than five characters.
  // The rest after "tool-" has to parse as a UUID.
  return id.rfind("tool-", 0) == 0 && Uuid::parse(id.substr(5)).has_value();
}

// Each test gets its own engine, with the tool "ok" already registered. Member order matters:
// members are initialized in the order they are declared, and the initializer of ok_ registers
// into dispatcher_, which must exist by then.
class ToolCallExecution : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    rt_.start();
    engine_->dispatcher = dispatcher_;
    engine_->bus = events::new_event_bus();
    // These ids come back in the event envelopes and in the tool's context, and "run-1" also
    // selects the deny scope, so the expectations below depend on them.
    engine_->run_context =
        agent::AgentRunContext{"conv-1", "run-1", run::PermissionMode::AcceptEdits, cancellation::new_cancellation_handle()};
    events::subscribe_runtime_events(engine_->bus, recorder_);
  }

  // The call id is "call-1" for every call made here, so tests tell calls apart by tool name or by
  // order.
  tools::RuntimeToolCall call(std::string name, json input = json{{"path", "a.txt"}}) {
    return tools::RuntimeToolCall{"call-1", std::move(name), std::nullopt, std::move(input)};
  }
  // Two layers: the outer optional comes from run_on, the inner Result from the engine. Tests
  // check the outer one before they look into the inner one.
  std::optional<Result<query_engine::ToolCallOutcome>> execute(tools::RuntimeToolCall c) {
    return testing::run_on(rt_, query_engine::execute_tool_call(engine_, engine_->run_context, std::move(c)));
  }
  // Has no Result layer, because an engine failure arrives as a Completed outcome whose content
  // starts with "Error: ".
  std::optional<query_engine::ToolCallOutcome> round(tools::RuntimeToolCall c) {
    return testing::run_on(rt_, query_engine::execute_round_tool_call(engine_, std::move(c)));
  }

  async::Runtime rt_{async::Runtime::Options{1, 1}};
  std::shared_ptr<tools::ToolDispatcher> dispatcher_ = new_dispatcher();
  // "ok" answers "done" at once and has no pre-check, which makes it the probe for contexts and
  // for whether a call was dispatched.
  std::shared_ptr<ScriptedTool> ok_ = register_ok();

  std::shared_ptr<ScriptedTool> register_ok() {
    auto tool = scripted("ok", tools::tool_result_ok("ok", "done", json{}));
    dispatcher_->register_tool(tool);
    return tool;
  }
  std::shared_ptr<query_engine::QueryEngine> engine_ = std::make_shared<query_engine::QueryEngine>();
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
};

// Checks one tool per way a call can end. A failure still counts as completed, with is_error set,
// while an ask or a required interaction leaves the call open: its executing event has no
// completed event after it.
TEST_F(ToolCallExecution, DispatcherAnswersMapToOutcomesAndEvents) {
  auto edit = scripted("edit", tools::tool_result_ok("edit", "edited", json{}));
  edit->keys = {"workspace:read", "workspace:write"};
  PermissionAsk ask;
  ask.message = "write a.txt";
  ask.reason = PermissionReason::other("test");
  edit->pre_check = ask;
  auto invalid = scripted("invalid", tools::tool_result_ok("invalid", "x", json{}));
  invalid->invalid = ToolError{tools::tool_error::InputValidation{"invalid", "missing field `path`"}};
  auto denied = scripted("denied", tools::tool_result_ok("denied", "x", json{}));
  denied->pre_check = PermissionDeny{"outside the workspace", PermissionReason::stored_policy()};
  auto interaction = std::make_shared<tools::PendingUserInteraction>();
  interaction->interaction_id = "ia-1";
  interaction->payload = json{{"question", "which?"}};
  // "unknown" is deliberately absent from this list although the table calls it: a name the
  // dispatcher lacks must still give both events and an error answer.
  for (const auto& tool :
       {edit, invalid, denied, scripted("failed", tl::unexpected(tools::execution_failed("disk full"))),
        scripted("question",
                 tl::unexpected(ToolError{tools::tool_error::UserInteractionRequired{interaction}}))})
    dispatcher_->register_tool(tool);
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
       "tool execution failed: unknown tool: unknown",
       true},
      {"edit", "ask", {"executing"}, "", false},
      {"question", "interaction", {"executing"}, "", false},
  };
  tarvo::testing::ProcessLog log("app_lib::runtime::query_engine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // A new recorder and bus for each case keep front() and first() from finding events of an
    // earlier tool.
    recorder_ = std::make_shared<EventRecorder>();
    engine_->bus = events::new_event_bus();
    events::subscribe_runtime_events(engine_->bus, recorder_);
    auto r = execute(call(c.tool));
    ASSERT_TRUE(r && r->has_value());
    const query_engine::ToolCallOutcome& o = **r;
    EXPECT_EQ(tool_kinds(*recorder_), c.events);
    auto executing = std::get<events::event::ToolExecuting>(recorder_->events().front().event);
    EXPECT_EQ(executing, (events::event::ToolExecuting{"call-1", c.tool, json{{"path", "a.txt"}}}));
    EXPECT_EQ(recorder_->events().front().conversation_id, "conv-1");
    EXPECT_EQ(recorder_->events().front().run_id, "run-1");
    if (c.kind == "completed") {
      const auto& done = std::get<query_engine::outcome::Completed>(o);
      EXPECT_EQ(done.result.content, c.content);
      EXPECT_EQ(done.result.is_error, c.is_error);
      EXPECT_EQ(done.result_size_limit, 8000u);
      EXPECT_TRUE(is_tool_message_id(done.message_id)) << done.message_id;
      auto event = recorder_->first<events::event::ToolCompleted>();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->content, c.content);
      EXPECT_EQ(event->is_error, c.is_error);
      // The event and the outcome must carry the same generated id, so that both refer to one
      // message.
      EXPECT_EQ(event->message_id, done.message_id);
      EXPECT_EQ(event->tool_call_id, "call-1");
      EXPECT_TRUE(event->duration_ms.has_value());
    } else if (c.kind == "ask") {
      const auto& ask = std::get<query_engine::outcome::AskRequired>(o);
      EXPECT_EQ(ask.ask.message, "write a.txt");
      EXPECT_EQ(ask.capability_keys, (std::vector<std::string>{"workspace:read", "workspace:write"}));
      EXPECT_EQ(ask.input, (json{{"path", "a.txt"}}));
    } else {
      const auto& need = std::get<query_engine::outcome::InteractionRequired>(o);
      ASSERT_TRUE(need.interaction);
      EXPECT_EQ(need.interaction->payload, (json{{"question", "which?"}}));
      EXPECT_EQ(need.tool_name, "question");
    }
  }
  // The denials add up over the whole table, so this also proves that the ask, the invalid input
  // and the failed call were not recorded as denials. The mutex guards the list.
  std::lock_guard lock(engine_->denials->mutex);
  EXPECT_EQ(engine_->denials->denials,
            (std::vector<query_engine::PermissionDenial>{{"denied", "call-1", "outside the workspace"}}));
  auto asks = log.messages_with("returned Ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(
      asks[0],
      "run_tool_call_with_bus: tool 'edit' returned Ask — surfacing as AskRequired outcome for pending "
      "permission routing. Decision: Ask { message: \"write a.txt\", suggestions: [], remember_options: [], "
      "default_destination: None, reason: Other(\"test\"), path_auth_scope: None }");
}

// Refusing the first event stops the call before the tool runs; refusing the second loses the
// answer of a tool that has already run. Both fail the call with the bus's own text.
TEST_F(ToolCallExecution, FailedEmitFailsOnlyThatCall) {
  struct Case {
    std::size_t refused;
    bool dispatched;
  };
  // Taking the index from a default-built event keeps the test right if the variant's alternatives
  // are reordered.
  const std::size_t executing_index = events::RuntimeEvent(events::event::ToolExecuting{}).index();
  const std::size_t completed_index = events::RuntimeEvent(events::event::ToolCompleted{}).index();
  for (const auto& c : {Case{executing_index, false}, Case{completed_index, true}}) {
    recorder_->refuse_when(refuse_index(c.refused));
    // The contexts of "ok" pile up over the loop, so the difference is compared, not the total. It
    // is taken before round() makes a further call.
    const auto before = ok_->contexts().size();
    auto r = execute(call("ok"));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message(), "bus refused the event");
    EXPECT_EQ(ok_->contexts().size() - before, c.dispatched ? 1u : 0u);

    // The same refusal seen from the round: the text gets the prefix "Error: " and the outcome
    // still has a message id and a size limit, like a normal answer.
    auto in_round = round(call("ok"));
    ASSERT_TRUE(in_round);
    const auto& done = std::get<query_engine::outcome::Completed>(*in_round);
    EXPECT_EQ(done.result.content, "Error: bus refused the event");
    EXPECT_TRUE(done.result.is_error);
    EXPECT_EQ(done.result_size_limit, 8000u);
    EXPECT_TRUE(is_tool_message_id(done.message_id));
  }
  // Lifts the refusal to show that a failed emit leaves no lasting state in the engine.
  recorder_->refuse_when(nullptr);
  auto ok = execute(call("ok"));
  ASSERT_TRUE(ok && ok->has_value()) << "the next call goes through";
}

// The missing dispatcher is noticed before anything is emitted, so the recorder stays empty after
// both calls.
TEST_F(ToolCallExecution, WithoutDispatcherTheRoundGetsAFailedResult) {
  engine_->dispatcher.reset();
  auto r = execute(call("ok"));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().message(), "tool dispatcher not configured");
  auto o = round(call("ok"));
  ASSERT_TRUE(o);
  const auto& done = std::get<query_engine::outcome::Completed>(*o);
  EXPECT_EQ(done.tool_call_id, "call-1");
  EXPECT_EQ(done.result.content, "Error: tool dispatcher not configured");
  EXPECT_TRUE(done.result.is_error);
  EXPECT_EQ(done.result_size_limit, 8000u);
  EXPECT_TRUE(is_tool_message_id(done.message_id)) << done.message_id;
  EXPECT_TRUE(recorder_->events().empty());
}

class FakeTeams : public agent::TeamRegistry {
 public:
  // Knows a team for "conv-1" alone, so finding "team-a" in the context proves that the run's
  // conversation id was passed on.
  async::Task<std::optional<std::string>> active_team_name(std::string conversation_id) override {
    if (conversation_id == "conv-1") co_return std::string("team-a");
    co_return std::nullopt;
  }
};

// Checks which sources feed the path permissions a tool receives: the store, the fixed context,
// the run's own grants and the deny scopes. The lists are compared as vectors, so their order
// counts too.
TEST_F(ToolCallExecution, PermissionContextOfACall) {
  using permissions::PathGrant;
  using tools::PathRoot;
  // A store whose session scope holds one directory and one write grant (no files behind it).
  auto store = std::make_shared<permissions::PermissionStore>(std::nullopt, std::nullopt);
  ASSERT_TRUE(store->append_working_dir(permissions::RuleSource::Session, "/work/a"));
  ASSERT_TRUE(store->append_path_allow_rule(permissions::RuleSource::Session, "/work/**",
                                            permissions::PathAccessOp::Write));
  auto fixed = std::make_shared<tools::PathPermissionContext>();
  // The trailing slash and the true flag mark this root as the fixed context's own. The "fixed
  // context" case expects it unchanged and no second root for home(); the other two cases expect
  // the plain {home(), false}.
  fixed->read_roots = {PathRoot{home().string() + "/", true}};  // the profile folder written another way
  fixed->allow_rules = {permissions::PathGrant{"fixed-rule", true, std::nullopt}};
  fixed->deny_rules = {permissions::PathGrant{"fixed-deny", false, std::nullopt}};
  engine_->default_folder = "/default";
  {
    std::lock_guard lock(engine_->run_local_grants->mutex);
    // "/work/a/" names the directory the store already has as "/work/a". With the store, the
    // expected list is "/work/a", "/work/b", without a duplicate; without it, the spelling
    // "/work/a/" is kept.
    engine_->run_local_grants->dirs = {"/work/a/", "/work/b"};
  }
  const permissions::PathGrant secret{"/secret/**", false, permissions::PathAccessOp::Read};
  {
    std::lock_guard lock(engine_->deny_scopes->mutex);
    engine_->deny_scopes->scopes = {{"run-1", {secret}},
                                    {"run-2", {permissions::PathGrant{"/other", false, std::nullopt}}}};
  }
  engine_->team_registry = std::make_shared<FakeTeams>();

  struct Case {
    const char* name;
    std::shared_ptr<permissions::PermissionStore> store;
    std::shared_ptr<const tools::PathPermissionContext> fixed;
    std::optional<std::string> workspace;
    std::vector<PathRoot> reads;
    std::vector<permissions::PathGrant> allow;
    std::vector<permissions::PathGrant> deny;
    std::optional<std::filesystem::path> root;
    std::vector<PathRoot> dirs;
  };
  // The first case sets both sources and the store wins: neither fixed rule appears. In the
  // second, the run's secret grant follows the fixed deny rule. The root is the authorized
  // workspace "/ws" if set, otherwise the default folder "/default".
  const Case cases[] = {
      {"store",
       store,
       fixed,
       "/ws",
       {{home(), false}},
       {{"/work/**", false, permissions::PathAccessOp::Write}},
       {secret},
       "/ws",
       {{"/work/a", false}, {"/work/b", false}}},
      {"fixed context",
       nullptr,
       fixed,
       std::nullopt,
       {{home().string() + "/", true}},
       {{"fixed-rule", true, std::nullopt}},
       {{"fixed-deny", false, std::nullopt}, secret},
       "/default",
       {{"/work/a/", false}, {"/work/b", false}}},
      {"neither",
       nullptr,
       nullptr,
       std::nullopt,
       {{home(), false}},
       {},
       {secret},
       "/default",
       {{"/work/a/", false}, {"/work/b", false}}},
  };
  tarvo::testing::ProcessLog log("app_lib::runtime::query_engine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are set in every case, null values included, so nothing is left over from the case
    // before.
    engine_->permission_store = c.store;
    engine_->fixed_permission_context = c.fixed;
    engine_->authorized_workspace = c.workspace;
    ASSERT_TRUE(execute(call("ok")));
    // The newest context belongs to the call just made, since "ok" keeps those of earlier cases
    // too.
    const auto ctx = ok_->contexts().back();
    ASSERT_TRUE(ctx.capability_context);
    const tools::PathPermissionContext& p = ctx.capability_context->path_permissions;
    EXPECT_EQ(p.read_roots, c.reads);
    EXPECT_EQ(p.allow_rules, c.allow);
    EXPECT_EQ(p.deny_rules, c.deny);
    EXPECT_EQ(ctx.capability_context->primary_root, c.root);
    ASSERT_TRUE(p.workspace_root);
    EXPECT_EQ(p.workspace_root->path, c.root);
    EXPECT_EQ(p.additional_dirs, c.dirs);
    EXPECT_EQ(p.mode, run::PermissionMode::AcceptEdits);
    EXPECT_EQ(ctx.permission_mode, run::PermissionMode::AcceptEdits);
    EXPECT_EQ(ctx.permission_store, c.store);
    EXPECT_EQ(ctx.conversation_id, "conv-1");
    EXPECT_EQ(ctx.run_id, "run-1");
    EXPECT_EQ(ctx.tool_call_id, "call-1");
    EXPECT_EQ(ctx.active_team_name, "team-a");
    ASSERT_TRUE(ctx.progress);
    EXPECT_EQ(ctx.progress->debug_text(),
              R"(BusBackedToolProgressSink { session_id: "conv-1", run_id: "run-1" })");
  }
  auto lines = log.messages_with("[build_turn_permission_ctx]");
  // One line per call, so three cases give three lines, and the first belongs to the store case.
  // Its deny count of 1 is the run's secret grant.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "[build_turn_permission_ctx] mode=AcceptEdits primary_root=Some(\"/ws\") "
            "additional_working_dirs=[\"/work/a\", \"/work/b\"] allow_rules_count=1 deny_rules_count=1");
}

// The call's handle is a child of the round's handle, which follows the run's unless shielded.
TEST_F(ToolCallExecution, RunCancellationReachesTheRunningCallUnlessShielded) {
  struct Case {
    const char* name;
    bool flag;
    cancellation::CancellationReason reason;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"shielded tool, SoftStop: runs to its end", true, cancellation::CancellationReason::SoftStop, "finished", false},
      {"plain tool, SoftStop reaches it", false, cancellation::CancellationReason::SoftStop,
       "tool execution failed: Tool execution was interrupted before completion.", true},
      {"shielded tool, UserCancelled reaches it", true, cancellation::CancellationReason::UserCancelled,
       "tool execution failed: Tool execution was interrupted by user cancellation.", true},
  };
  // Nothing is reused between cases: started_ stays true on a used tool, and a cancelled run
  // handle would stop the next call at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatcher_ = new_dispatcher();
    auto wait = scripted("wait", std::nullopt);
    wait->cancel_flag = c.flag;
    dispatcher_->register_tool(wait);
    engine_->dispatcher = dispatcher_;
    engine_->run_context.cancel = cancellation::new_cancellation_handle();

    // Spawned with a future instead of going through round(), because the test has to act while
    // the call is still running.
    auto future = boost::asio::co_spawn(rt_.executor(), query_engine::execute_round_tool_call(engine_, call("wait")),
                                        boost::asio::use_future);
    // Cancelling only after the tool has started makes sure that a running call is tested, not one
    // cancelled on its way to the tool.
    ASSERT_TRUE(wait->wait_started()) << "the call never reached the tool";
    cancellation::cancel_handle_with_reason(engine_->run_context.cancel, c.reason);
    // A call the cancellation reached ends by itself; a shielded one only once it is let finish.
    if (c.content == "finished") {
      // A timeout is the expected result. In 200 ms the tool, which sleeps 5 ms between polls, has
      // time for dozens of checks, so a cancellation that got through would have ended the call.
      EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
          << "a shielded call must not stop";
      wait->allow_finish();
    }
    // The bound turns a call that misses its cancellation into a test failure instead of a hang in
    // get().
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call did not end";
    const auto done = std::get<query_engine::outcome::Completed>(future.get());
    EXPECT_EQ(done.result.content, c.content);
    EXPECT_EQ(done.result.is_error, c.is_error);
  }
}

// An unknown tool (or no dispatcher) counts as asking for the shielded handle: SoftStop passes it by.
TEST_F(ToolCallExecution, UnknownToolGetsTheShieldedHandle) {
  struct Case {
    const char* name;
    bool with_dispatcher;
    cancellation::CancellationReason reason;
    bool reached;
  };
  const Case cases[] = {
      {"unknown tool, SoftStop", true, cancellation::CancellationReason::SoftStop, false},
      {"no dispatcher, SoftStop", false, cancellation::CancellationReason::SoftStop, false},
      {"unknown tool, UserCancelled", true, cancellation::CancellationReason::UserCancelled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dispatcher_ holds just "ok" here, so "nope" is unknown with it, and the null case covers the
    // lookup without any dispatcher.
    engine_->dispatcher = c.with_dispatcher ? dispatcher_ : nullptr;
    engine_->run_context.cancel = cancellation::new_cancellation_handle();
    // Asks for the handle directly, with no tool involved. It is taken before the run is
    // cancelled, so the check is about a later cancellation passing down to an existing child.
    cancellation::CancellationHandle handle = query_engine::round_call_handle(*engine_, "nope");
    cancellation::cancel_handle_with_reason(engine_->run_context.cancel, c.reason);
    EXPECT_EQ(cancellation::cancellation_reason(handle).has_value(), c.reached);
  }
}

}  // namespace
}  // namespace tarvo::runtime
