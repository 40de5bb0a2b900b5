/*
 * Runs tool calls through a real dispatcher and checks what comes back, what an observer is told
 * and which records land in metrics.jsonl. A scripted tool supplies the pre-check, validation,
 * answer and context message, and counts how often it was consulted. The fixture registers a data
 * home, starts a runtime and gives each call context its own conversation id, by which the records
 * are later picked out of the file. A test scripts the tool, wraps it in a dispatcher, dispatches
 * and then compares. The script has to be complete before the dispatch, since the tool reads it
 * without a lock.
 */
#include "runtime/tools/tool_dispatcher.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/permissions/store_capability_resolver.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

// A tool whose every operation is scripted; it notes which of them ran and with what.
class FakeTool final : public RuntimeTool {
 public:
  std::string tool_name = "Fake";
  std::vector<std::string> keys;
  std::uint64_t size_limit = 4000;
  // Left empty, the tool has no opinion and the capability resolver decides from `keys`. With both
  // empty the call runs in default mode, which cases such as "the tool fails" rely on to reach
  // `call`.
  PermissionCheck pre_check;
  std::optional<ToolError> invalid;
  bool concurrency_safe = false;
  std::optional<json> modifier;
  // Holds either a result or a ToolError, so one field scripts success, failure, an ask raised
  // from inside `call` and a needed user interaction.
  ToolCallResult answer = tool_result_ok("Fake", "done", json{});
  bool hang = false;  // the call never ends by itself

  // Mutable because the operations are const, atomic because the test thread may read them while a
  // call is still running on the runtime.
  mutable std::atomic<int> pre_checks{0};
  mutable std::atomic<int> calls{0};
  // Guards `inputs` only; the counters are atomic and the script is not changed once the tool is
  // in use.
  mutable std::mutex mutex;
  mutable std::vector<json> inputs;

  std::string name() const override { return tool_name; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override {
    auto entry = new_catalog_tool_entry(tool_name, "fake");
    entry.capabilities = keys;
    entry.result_size_limit = size_limit;
    co_return entry;
  }
  bool is_concurrency_safe(const json&) const override { return concurrency_safe; }
  std::optional<json> context_modifier() const override { return modifier; }
  ToolValidation validate_input(const json&) const override {
    if (invalid) return tl::unexpected(*invalid);
    return {};
  }
  async::Task<PermissionCheck> check_permissions(json, ToolExecutionContext) const override {
    ++pre_checks;
    co_return pre_check;
  }
  async::Task<ToolCallResult> call(json input, ToolExecutionContext) const override {
    // Counted before the hang loop, so a test that waits for `calls` to reach 1 knows the call is
    // under way. The sleep in that loop is the suspension point at which an aborted dispatch can
    // be dropped.
    ++calls;
    {
      // The inner scope releases the lock before any co_await. Held across a suspension, it could
      // be unlocked on a different thread from the one that locked it, which std::mutex does not
      // allow.
      std::lock_guard lock(mutex);
      inputs.push_back(input);
    }
    while (hang) co_await async::sleep_for(std::chrono::milliseconds(5));  // until the dispatch is dropped
    co_return answer;
  }
};

// Notes the observer's notices with the number of "tool.execute.failed" records written at that moment.
class NoticeLog final : public ToolExecutionObserver {
 public:
  // The count is taken through a callback at the time of the notice, not afterwards, because only
  // then does it show whether the failure record had already been written.
  explicit NoticeLog(std::function<std::size_t()> failed_records)
      : failed_records_(std::move(failed_records)) {}
  void tool_execution_started(ToolExecutionStarted record) override {
    std::lock_guard lock(mutex_);
    notes_.push_back("started " + record.tool_name + " " + record.tool_call_id);
  }
  void tool_execution_finished(ToolExecutionFinished record) override {
    std::lock_guard lock(mutex_);
    // The callback runs with `mutex_` held, so it must not call back into this object: the mutex
    // is not recursive.
    notes_.push_back(std::string("finished ") + (record.succeeded ? "true" : "false") +
                     " failed-records=" + std::to_string(failed_records_()));
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  std::function<std::size_t()> failed_records_;
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Only the message matters to the tests, which compare it or look for it in denial texts;
// suggestions and reason are filled with ordinary values.
PermissionAsk ask_of(std::string message) {
  PermissionAsk ask;
  ask.message = std::move(message);
  ask.suggestions = default_permission_suggestions();
  ask.reason = PermissionReason::unknown_scope();
  return ask;
}

class ToolDispatch : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    // Done before the runtime starts. `records` reads its file under this same registered
    // directory, so both sides have to agree on it.
    storage::register_data_home_dir(tarvo_home());
    rt_.start();
  }
  void TearDown() override { rt_.stop(); }

  // A context naming a call of its own, so this test's records can be told from others'.
  ToolExecutionContext context() {
    ToolExecutionContext ctx;
    ctx.conversation_id = "conv-" + new_uuid_v4_text();
    // Run and call id are fixed, unlike the conversation id, because the record checks and the
    // observer notes ("started Fake call-1") compare them literally.
    ctx.run_id = "run-1";
    ctx.tool_call_id = "call-1";
    ctx.cancellation = cancellation::new_cancellation_handle();
    return ctx;
  }

  // Blocks the test thread until the dispatch ends. An empty answer from `run_on` becomes an
  // exception, so callers can use the outcome without checking it first. A tool with `hang` set
  // must be spawned instead, as it would not finish here.
  DispatchOutcome dispatch(std::shared_ptr<const ToolDispatcher> dispatcher, std::string name,
                           ToolExecutionContext ctx, json input = json{{"path", "a.txt"}}) {
    auto outcome = testing::run_on(
        rt_, dispatch_tool_call(std::move(dispatcher), std::move(name), std::move(input), std::move(ctx)));
    if (!outcome) throw std::runtime_error("dispatch did not finish");
    return std::move(*outcome);
  }

  // The records of one conversation, in file order.
  std::vector<json> records(const std::string& conversation_id) const {
    std::vector<json> out;
    // If the file does not exist the stream fails to open, the loop does not run and the result is
    // empty, so "no records" and "no file" look the same to a caller.
    std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse are passed over instead of failing the test.
      auto j = parse_json(line);
      if (j && j->value("conversationId", "") == conversation_id) out.push_back(*j);
    }
    return out;
  }
  // "event" or "event key=value ..." with the payload members named.
  std::vector<std::string> record_lines(const std::string& conversation_id) const {
    std::vector<std::string> out;
    for (const auto& r : records(conversation_id)) {
      std::string line = r.value("event", "");
      const json payload = r.value("payload", json::object());
      // The keys are tried in this fixed order, so the text does not depend on member order in the
      // payload. String values are written bare and others as JSON: category "other" gives
      // "tool.execute.failed category=other", and a boolean gives "isError=false".
      for (const char* key : {"resolution", "category", "isError", "interactionId"})
        if (payload.contains(key))
          line += std::string(" ") + key + "=" +
                  (payload[key].is_string() ? payload[key].get<std::string>() : payload[key].dump());
      out.push_back(line);
    }
    return out;
  }

  // Builds a new dispatcher each time, so nothing registered for one case carries over to the
  // next. Its resolver keeps no rules; given the key "mcp" it denies, as the case table shows.
  std::shared_ptr<ToolDispatcher> dispatcher_with(std::shared_ptr<FakeTool> tool,
                                                  std::shared_ptr<ToolExecutionObserver> observer = nullptr) {
    auto d = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>(),
                                              std::move(observer));
    d->register_tool(std::move(tool));
    return d;
  }

  async::Runtime rt_{test::checked_runtime_options()};
};

// Empty for the other three outcomes, so comparing it with "" also asserts that the dispatch did
// not fail.
std::string failure_text(const DispatchOutcome& outcome) {
  if (const auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome))
    return tool_error_text(failed->error);
  return {};
}

// The steps of a dispatch by case: the outcome, its text and the record sequence in metrics.jsonl.
TEST_F(ToolDispatch, CasesAndTheirRecords) {
  // The same text is used whether the ask comes from the pre-check, from a handed-in decision or
  // from `call`, so the loop can check an AskRequired outcome without knowing its origin.
  const std::string ask_text = "may Fake write?";
  // Compared by pointer at the end of the loop: the outcome has to carry this very object, not an
  // equal one.
  auto interaction = std::make_shared<PendingUserInteraction>();
  interaction->interaction_id = "ia-7";
  interaction->kind = "askUserQuestion";
  // `is_error` is data inside a successful answer, not a ToolError, so the dispatch still ends as
  // Completed.
  ToolResult error_result = tool_result_ok("Fake", "it went wrong", json{});
  error_result.is_error = true;
  struct Case {
    const char* name;
    std::string tool;  // the name called
    run::PermissionMode mode = run::PermissionMode::Default;
    bool is_async = false;
    // A decision handed in with the context. When set, it takes the place of the pre-check but
    // still goes through the mode rule: an allow runs the tool, while an ask under plan mode is
    // denied.
    std::optional<PermissionResult> resolved;
    PermissionCheck pre_check;
    std::vector<std::string> keys;
    std::optional<ToolError> invalid;
    // Unset keeps the tool's default "done" result.
    std::optional<ToolCallResult> answer;
    std::string kind;  // completed, ask, interaction, failed
    std::string text;  // the failure's display text
    std::vector<std::string> records;
    // Also true in rows that end as failed, ask or interaction, when it was `call` itself that
    // produced that ending.
    bool ran;  // `call` ran
  };
  // Shared by the three plan-mode rows, since the wording is the same whether the ask came from
  // the pre-check, was handed in or was raised by `call`.
  const std::string plan_deny =
      "permission denied: Tool 'Fake' requires permission, but current mode is plan (read-only planning "
      "phase).";
  // Rows are positional, so a member added in the middle of Case shifts every row. The records
  // show how far a call got. An unknown tool has no started record. A deny or ask settled by the
  // permission step adds permission.resolve.completed, while an allow adds none. An ask raised by
  // `call` adds none either, because that step is over. This is also why fullAccess turns an early
  // ask into a run but reports a late one as execution_failed: the tool has already run and an
  // allow has nothing left to start.
  const Case cases[] = {
      {"Bash is an unknown tool",
       "Bash",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       {},
       {},
       "failed",
       "tool execution failed: unknown tool: Bash",
       {"tool.execute.failed category=execution_failed"},
       false},
      {"plan denies an ask",
       "Fake",
       run::PermissionMode::Plan,
       false,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "failed",
       plan_deny,
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"dontAsk denies an ask",
       "Fake",
       run::PermissionMode::DontAsk,
       false,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "failed",
       "permission denied: Tool 'Fake' requires permission, but current mode is dontAsk.",
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"fullAccess turns an ask into an allow",
       "Fake",
       run::PermissionMode::FullAccess,
       false,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "completed",
       "",
       {"tool.execute.started", "tool.execute.completed isError=false"},
       true},
      {"default mode hands the ask up",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "ask",
       "",
       {"tool.execute.started", "permission.resolve.completed resolution=ask"},
       false},
      {"acceptEdits hands the ask up",
       "Fake",
       run::PermissionMode::AcceptEdits,
       false,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "ask",
       "",
       {"tool.execute.started", "permission.resolve.completed resolution=ask"},
       false},
      {"an async runner auto-denies",
       "Fake",
       run::PermissionMode::Default,
       true,
       {},
       ask_of(ask_text),
       {},
       {},
       {},
       "failed",
       "permission denied: Tool 'Fake' requires user permission, but this runner is async (Teammate / "
       "sub-agent) "
       "and cannot surface a prompt — auto-denied.",
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"a resolved allow replaces an asking pre-check",
       "Fake",
       run::PermissionMode::Default,
       false,
       PermissionAllow{std::nullopt, PermissionReason::other(kResolvedPendingPermission)},
       ask_of(ask_text),
       {},
       {},
       {},
       "completed",
       "",
       {"tool.execute.started", "tool.execute.completed isError=false"},
       true},
      {"the mode rule applies to a resolved ask",
       "Fake",
       run::PermissionMode::Plan,
       false,
       ask_of(ask_text),
       {},
       {},
       {},
       {},
       "failed",
       plan_deny,
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"a pre-check deny",
       "Fake",
       run::PermissionMode::FullAccess,
       false,
       {},
       PermissionDeny{"outside the workspace", PermissionReason::stored_policy()},
       {},
       {},
       {},
       "failed",
       "permission denied: outside the workspace",
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"no pre-check: the capability resolver decides",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {"mcp"},
       {},
       {},
       "failed",
       "permission denied: Tool 'Fake' requests unknown capability scope 'mcp'. Deny by default.",
       {"tool.execute.started", "permission.resolve.completed resolution=deny",
        "tool.execute.failed category=permission_denied"},
       false},
      {"invalid input",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       ToolError{tool_error::InputValidation{"Fake", "missing path"}},
       {},
       "failed",
       "input validation error for tool 'Fake': missing path",
       {"tool.execute.started", "tool.execute.failed category=input_validation"},
       false},
      {"the tool fails",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       {},
       tl::unexpected(execution_failed("disk full")),
       "failed",
       "tool execution failed: disk full",
       {"tool.execute.started", "tool.execute.failed category=execution_failed"},
       true},
      {"a result with is_error still completes",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       {},
       error_result,
       "completed",
       "",
       {"tool.execute.started", "tool.execute.completed isError=false"},
       true},
      {"call asks: handed up without a resolve record",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       {},
       tl::unexpected(ToolError{tool_error::PermissionAskRequired{ask_of(ask_text)}}),
       "ask",
       "",
       {"tool.execute.started"},
       true},
      {"call asks in plan mode: denied",
       "Fake",
       run::PermissionMode::Plan,
       false,
       {},
       {},
       {},
       {},
       tl::unexpected(ToolError{tool_error::PermissionAskRequired{ask_of(ask_text)}}),
       "failed",
       plan_deny,
       {"tool.execute.started", "tool.execute.failed category=permission_denied"},
       true},
      {"call asks in fullAccess: an allow is unexpected",
       "Fake",
       run::PermissionMode::FullAccess,
       false,
       {},
       {},
       {},
       {},
       tl::unexpected(ToolError{tool_error::PermissionAskRequired{ask_of(ask_text)}}),
       "failed",
       "tool execution failed: tool returned AskRequired transformed into Allow unexpectedly",
       {"tool.execute.started", "tool.execute.failed category=execution_failed"},
       true},
      {"call needs the user",
       "Fake",
       run::PermissionMode::Default,
       false,
       {},
       {},
       {},
       {},
       tl::unexpected(ToolError{tool_error::UserInteractionRequired{interaction}}),
       "interaction",
       "",
       {"tool.execute.started", "interaction.required.received interactionId=ia-7"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool per row starts both counters at zero, which the checks on `calls` and
    // `pre_checks` depend on.
    auto tool = std::make_shared<FakeTool>();
    tool->pre_check = c.pre_check;
    tool->keys = c.keys;
    tool->invalid = c.invalid;
    if (c.answer) tool->answer = *c.answer;
    auto ctx = context();
    ctx.permission_mode = c.mode;
    ctx.is_async = c.is_async;
    ctx.resolved_permission = c.resolved;
    const std::string conversation = ctx.conversation_id;
    const DispatchOutcome outcome = dispatch(dispatcher_with(tool), c.tool, ctx);

    // Follows the order of the alternatives in DispatchOutcome: index 0 is completed, 3 is failed.
    // Later tests use the bare indexes 0 and 1, so reordering the variant breaks them too.
    const char* kinds[] = {"completed", "ask", "interaction", "failed"};
    EXPECT_EQ(kinds[outcome.index()], c.kind);
    EXPECT_EQ(failure_text(outcome), c.text);
    EXPECT_EQ(record_lines(conversation), c.records);
    // Where `ran` is true the tool must have been called exactly once; a repeated call makes the
    // comparison fail.
    EXPECT_EQ(tool->calls.load() == 1, c.ran);
    if (c.resolved) {
      EXPECT_EQ(tool->pre_checks.load(), 0) << "a handed-in decision skips the pre-check";
    }
    if (const auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) {
      EXPECT_EQ(done->lifecycle_events, (std::vector<std::string>{"tool:executing", "tool:completed"}));
      // 4000 is the tool's default `size_limit`, so this follows the value from the catalog entry
      // through to the outcome.
      EXPECT_EQ(done->result_size_limit, 4000u);
    }
    if (const auto* ask = std::get_if<dispatch_outcome::AskRequired>(&outcome)) {
      EXPECT_EQ(ask->ask.message, ask_text);
    }
    if (const auto* need = std::get_if<dispatch_outcome::InteractionRequired>(&outcome)) {
      EXPECT_EQ(need->interaction, interaction);
    }
    // Every record carries the call's ids; only the failure is not ok.
    for (const auto& r : records(conversation)) {
      EXPECT_EQ(r.value("runId", ""), "run-1");
      EXPECT_EQ(r.value("toolCallId", ""), "call-1");
      // The name as it was called, so even the unknown "Bash" is recorded under its own name.
      EXPECT_EQ(r["payload"].value("toolName", ""), c.tool);
      // A record without `ok` reads as true here, so a failure has to state false explicitly.
      EXPECT_EQ(r.value("ok", true), r.value("event", "") != "tool.execute.failed");
    }
  }
}

TEST_F(ToolDispatch, TraceLineNamesToolModeAndDecision) {
  struct Case {
    run::PermissionMode mode;
    bool is_async;
    PermissionCheck pre_check;
    std::string line;
  };
  // The decision in the line is the one left after the mode rule, not the pre-check's own: the
  // same ask stays Ask under AcceptEdits and becomes Deny under DontAsk. The second row is also
  // async, yet its reason names dontAsk, so the mode is applied ahead of the async auto-deny.
  const Case cases[] = {
      {run::PermissionMode::AcceptEdits, false, ask_of("may I?"),
       "[dispatcher][permission-trace] tool='Fake' is_async=false mode=AcceptEdits decision=Ask(may I?)"},
      {run::PermissionMode::DontAsk, true, ask_of("may I?"),
       "[dispatcher][permission-trace] tool='Fake' is_async=true mode=DontAsk decision=Deny(Tool 'Fake' "
       "requires "
       "permission, but current mode is dontAsk.)"},
      {run::PermissionMode::FullAccess,
       false,
       {},
       "[dispatcher][permission-trace] tool='Fake' is_async=false "
       "mode=FullAccess decision=Allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Created before the dispatch and anew for each row, so the comparison below also demands
    // exactly one trace line per call.
    tarvo::testing::ProcessLog log(kDispatcherLogTarget);
    auto tool = std::make_shared<FakeTool>();
    tool->pre_check = c.pre_check;
    auto ctx = context();
    ctx.permission_mode = c.mode;
    ctx.is_async = c.is_async;
    (void)dispatch(dispatcher_with(tool), "Fake", ctx);
    EXPECT_EQ(log.messages_with("[permission-trace]"), std::vector<std::string>{c.line});
  }
}

TEST_F(ToolDispatch, ContextModifierIsDroppedForConcurrencySafeTools) {
  struct Case {
    const char* name;
    bool safe;
    // What the tool's `context_modifier` returns, as raw JSON that the dispatcher still has to
    // turn into a message.
    std::optional<json> from_operation;
    std::optional<ContextModifierMessage> from_result;
    std::optional<ContextModifierMessage> expected;
  };
  // The JSON in the rows holds only role and content, so the last member stays empty when the
  // message is built from it.
  const ContextModifierMessage op{"user", "from the operation", std::nullopt};
  const ContextModifierMessage res{"user", "from the result", "call-1"};
  // For a tool that is not concurrency-safe, the result's message wins over the operation's. In
  // the third row the role is the number 3, which cannot be read as a message: it is dropped and
  // the call still completes. In the last row both sources are filled and neither gets through.
  const Case cases[] = {
      {"operation's message", false, json{{"role", "user"}, {"content", "from the operation"}}, {}, op},
      {"the result's replaces it", false, json{{"role", "user"}, {"content", "from the operation"}}, res,
       res},
      {"unparsable operation answer", false, json{{"role", 3}, {"content", "x"}}, {}, std::nullopt},
      {"concurrency-safe: none", true, json{{"role", "user"}, {"content", "from the operation"}}, res,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = std::make_shared<FakeTool>();
    tool->concurrency_safe = c.safe;
    tool->modifier = c.from_operation;
    ToolResult r = tool_result_ok("Fake", "done", json{});
    r.context_modifier_message = c.from_result;
    tool->answer = r;
    const DispatchOutcome outcome = dispatch(dispatcher_with(tool), "Fake", context());
    // Has to stop the test here, since std::get on any other alternative throws.
    ASSERT_EQ(outcome.index(), 0u);
    EXPECT_EQ(std::get<dispatch_outcome::Completed>(outcome).context_modifier_message, c.expected);
  }
}

TEST_F(ToolDispatch, ObserverNoticesComeOnceAndBeforeTheFailureRecord) {
  struct Case {
    const char* name;
    PermissionCheck pre_check;
    ToolCallResult answer;
    std::vector<std::string> notes;
  };
  ToolResult error_result = tool_result_ok("Fake", "bad", json{});
  error_result.is_error = true;
  // Notices come in pairs around the run. A call denied before running gets no started notice, and
  // so no finished one either.
  const Case cases[] = {
      {"a ToolError: finished false, then the record",
       {},
       tl::unexpected(execution_failed("boom")),
       {"started Fake call-1", "finished false failed-records=0"}},
      {"an is_error result counts as success",
       {},
       error_result,
       {"started Fake call-1", "finished true failed-records=0"}},
      {"denied before running: no notice",
       PermissionDeny{"no", PermissionReason::stored_policy()},
       tool_result_ok("Fake", "x", json{}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context();
    const std::string conversation = ctx.conversation_id;
    // The id is captured by value because the observer keeps the lambda and calls it later, in the
    // middle of the dispatch.
    auto observer = std::make_shared<NoticeLog>([this, conversation] {
      std::size_t n = 0;
      // `rfind` with position 0 matches only at the start of the line, and the comparison adds 1
      // or 0. In the "boom" row the count must still be 0 at the finished notice; had the record
      // been written first, the note would read failed-records=1.
      for (const auto& line : record_lines(conversation)) n += line.rfind("tool.execute.failed", 0) == 0;
      return n;
    });
    auto tool = std::make_shared<FakeTool>();
    tool->pre_check = c.pre_check;
    tool->answer = c.answer;
    (void)dispatch(dispatcher_with(tool, observer), "Fake", ctx);
    EXPECT_EQ(observer->notes(), c.notes);
  }
}

TEST_F(ToolDispatch, DroppedDispatchStillDeliversTheFinishNotice) {
  // A constant is enough here, as the records are checked directly at the end of the test.
  auto observer = std::make_shared<NoticeLog>([] { return std::size_t{0}; });
  auto tool = std::make_shared<FakeTool>();
  tool->hang = true;
  std::shared_ptr<const ToolDispatcher> dispatcher = dispatcher_with(tool, observer);
  auto ctx = context();
  // Spawned instead of going through `dispatch`, which would block on a call that does not end.
  // The handle is what allows the drop from outside.
  auto handle = async::spawn(rt_.executor(), [dispatcher, ctx](CancelToken) -> async::Task<void> {
    (void)co_await dispatch_tool_call(dispatcher, "Fake", json::object(), ctx);
  });
  // Waiting for the call to begin makes the abort land inside the tool. An earlier abort could
  // drop the dispatch before the started notice, and there would be no finish to look for.
  ASSERT_TRUE(test::wait_until([&] { return tool->calls.load() == 1; })) << "the call never started";
  EXPECT_EQ(observer->notes(), std::vector<std::string>{"started Fake call-1"});
  handle.abort();
  // Joining waits for the aborted task to be gone, so the finished notice has been delivered
  // before the notes are read again.
  auto joined = testing::run_on(rt_, handle.join());
  ASSERT_TRUE(joined);
  // No ToolError was produced, yet the call is reported as not succeeded: a drop counts as a
  // failure for the observer.
  EXPECT_EQ(observer->notes(),
            (std::vector<std::string>{"started Fake call-1", "finished false failed-records=0"}));
  EXPECT_EQ(record_lines(ctx.conversation_id), std::vector<std::string>{"tool.execute.started"})
      << "a dropped dispatch writes no further record";
}

TEST_F(ToolDispatch, FailureTextIsCutTo400CharactersAndMasked) {
  // 500 characters of two bytes each, with a bearer token near the start.
  std::string text = "auth Bearer abc123secret ";
  while (unicode::scalar_count(text) < 500) text += "é";
  auto tool = std::make_shared<FakeTool>();
  tool->answer = tl::unexpected(ToolError{tool_error::Other{Error(text)}});
  auto ctx = context();
  (void)dispatch(dispatcher_with(tool), "Fake", ctx);
  const auto recs = records(ctx.conversation_id);
  // One started and one failed record. Asserted before indexing, because `recs[1]` on a shorter
  // list is undefined.
  ASSERT_EQ(recs.size(), 2u);
  const json& failed = recs[1];
  // Builds the expected text separately. The 500 characters are 25 ASCII ones followed by 475 "é".
  // Each step pops two bytes, one whole "é", so 100 steps leave 25 + 375 = 400 characters, or 775
  // bytes. The limit is therefore counted in characters, not bytes. Popping in pairs works only
  // while the cut stays clear of the ASCII prefix.
  std::string cut = text;
  while (unicode::scalar_count(cut) > 400) cut.pop_back(), cut.pop_back();
  ASSERT_EQ(unicode::scalar_count(cut), 400u);
  // The expectation masks the text after cutting it, so the 400 characters are measured on the
  // unmasked text.
  EXPECT_EQ(failed.value("error", ""), logging::telemetry::redact_secrets(cut));
  EXPECT_EQ(failed["payload"].value("errorMessage", ""), logging::telemetry::redact_secrets(cut));
  EXPECT_EQ(failed["payload"].value("category", ""), "other");
  // The comparisons above would also hold if `redact_secrets` changed nothing. This looks at the
  // stored text itself: the token is gone and the word before it remains.
  for (const std::string& shown : {failed.value("error", ""), failed["payload"].value("errorMessage", "")}) {
    EXPECT_EQ(shown.find("abc123secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Bearer"), std::string::npos) << shown;
  }
}

// Real hook processes through the hook runner.
TEST_F(ToolDispatch, HooksDenyReplaceInputAndStopTheRun) {
  // The lambda has the same name as the namespace. `hooks::HookDefinition` still resolves inside
  // this test, because lookup of a name before `::` ignores variables.
  auto hooks = [](std::vector<hooks::HookDefinition> list) {
    return std::make_shared<const std::vector<hooks::HookDefinition>>(std::move(list));
  };
  {
    SCOPED_TRACE("a pre-tool hook exiting 2 denies before the pre-check");
    auto tool = std::make_shared<FakeTool>();
    // If the pre-check were reached, default mode would hand this ask up and the outcome would be
    // AskRequired instead of a failure.
    tool->pre_check = ask_of("never asked");
    auto ctx = context();
    ctx.hook_config = hooks({hooks::HookDefinition{std::nullopt, "exit 2", "Fake", hooks::HookEvent::PreTool},
                             hooks::HookDefinition{std::nullopt, "exit 2", "Other", hooks::HookEvent::PostTool}});
    const DispatchOutcome outcome = dispatch(dispatcher_with(tool), "Fake", ctx);
    EXPECT_EQ(failure_text(outcome), "permission denied: Hook denied execution (exit code 2)");
    EXPECT_EQ(tool->pre_checks.load(), 0);
    // Unlike a pre-check deny, a hook's deny leaves no permission.resolve.completed record.
    EXPECT_EQ(
        record_lines(ctx.conversation_id),
        (std::vector<std::string>{"tool.execute.started", "tool.execute.failed category=permission_denied"}));
  }
  {
    SCOPED_TRACE("a hook for another tool does not run; a replacement input reaches the call");
    auto tool = std::make_shared<FakeTool>();
    auto ctx = context();
    // The third member names the tool a hook is for, and unset covers this one too. The "Other"
    // hook would deny the call if it ran. The second prints a new input, and the last, run after
    // the call, prints a request to stop with its reason.
    ctx.hook_config =
        hooks({hooks::HookDefinition{std::nullopt, "exit 2", "Other", hooks::HookEvent::PreTool},
               hooks::HookDefinition{std::nullopt, R"(echo '{"updatedInput":{"path":"b.txt"}}')", std::nullopt,
                              hooks::HookEvent::PreTool},
               hooks::HookDefinition{std::nullopt, R"(echo '{"preventContinuation":true,"stopReason":"enough"}')",
                              "Fake", hooks::HookEvent::PostTool}});
    const DispatchOutcome outcome = dispatch(dispatcher_with(tool), "Fake", ctx);
    ASSERT_EQ(outcome.index(), 0u) << failure_text(outcome);
    const auto& done = std::get<dispatch_outcome::Completed>(outcome);
    std::lock_guard lock(tool->mutex);
    // `dispatch` sent the path "a.txt"; a single input with "b.txt" shows that the tool saw the
    // replacement and ran once.
    EXPECT_EQ(tool->inputs, std::vector<json>{json({{"path", "b.txt"}})});
    EXPECT_TRUE(done.prevent_continuation);
    EXPECT_EQ(done.stop_reason, "enough");
  }
}

TEST_F(ToolDispatch, RegistrationAndQueries) {
  auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  auto first = std::make_shared<FakeTool>();
  first->concurrency_safe = true;
  dispatcher->register_tool(first);
  // The queries return an optional: empty means no tool of that name is registered, which is
  // different from a registered tool answering false.
  EXPECT_EQ(dispatcher->query_tool_concurrency_safe("Fake", json{}), true);
  EXPECT_EQ(dispatcher->query_tool_cancel_flag("Fake"), true);
  EXPECT_EQ(dispatcher->query_tool_cancel_flag("fake"), std::nullopt) << "names are case-sensitive";
  EXPECT_EQ(dispatcher->query_tool_concurrency_safe("Bash", json{}), std::nullopt);

  auto second = std::make_shared<FakeTool>();
  dispatcher->register_tool(second);
  // The second tool keeps the default false, so the change from true shows which of the two now
  // answers.
  EXPECT_EQ(dispatcher->query_tool_concurrency_safe("Fake", json{}), false)
      << "the later tool replaces the first";
  // Only the test's own pointer is left, so the dispatcher must not keep a replaced tool anywhere.
  EXPECT_EQ(first.use_count(), 1) << "the replaced handle is released";

  auto entry = testing::run_on(rt_, tool_catalog_entry(dispatcher, "Fake"));
  // Two layers: the outer one says the task finished, the inner one whether an entry was found.
  // For an unknown name the task still finishes, with the inner one empty.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->result_size_limit, 4000u);
  auto none = testing::run_on(rt_, tool_catalog_entry(dispatcher, "Bash"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The store-backed resolver as the dispatcher's: a remembered rule decides before the mode could.
TEST_F(ToolDispatch, StoreBackedResolverDecidesWithStoredRules) {
  auto store = std::make_shared<permissions::PermissionStore>(std::nullopt, std::nullopt);
  auto tool = std::make_shared<FakeTool>();
  tool->keys = {"mcp"};
  auto dispatcher =
      std::make_shared<ToolDispatcher>(std::make_shared<permissions::StoreCapabilityResolver>(store));
  dispatcher->register_tool(tool);
  // No rule is stored yet, so the key "mcp" leads to an ask, where the resolver without a store
  // denied the same key.
  auto outcome = dispatch(dispatcher, "Fake", context());
  ASSERT_EQ(outcome.index(), 1u) << "an MCP tool is put to the user";
  store->add_rule(permissions::RuleSource::Session, {"Fake",
                                                     {permissions::PermissionScopeKind::Scope, "mcp"},
                                                     permissions::PermissionDecision::Allow,
                                                     permissions::RuleSource::Session});
  // Same dispatcher as before: the rule reaches it through the shared store, so rules added later
  // count from the next dispatch without registering anything again.
  outcome = dispatch(dispatcher, "Fake", context());
  EXPECT_EQ(outcome.index(), 0u) << failure_text(outcome);
}

}  // namespace
}  // namespace tarvo::runtime::tools
