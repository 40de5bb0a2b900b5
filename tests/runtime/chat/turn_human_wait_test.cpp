/*
 * Runs scripted chat turns that stop for a human, either for permission to make a tool call or for
 * an answer to a question, and checks what the turn records on the way out. Fake tools raise the
 * ask or the question, the scripted host plays the model, and a second thread answers through the
 * same store or control plane that the driver holds. That thread has to be started before the
 * turn, because the test thread blocks until the turn ends. Afterwards the tests read the recorded
 * events, the stored messages and the suspend and resume calls. A few tests skip the turn and call
 * single helper steps with hand-built outcomes.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "runtime/chat/turn_interactions.h"
#include "runtime/chat/turn_permission_asks.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::answer_step;
using testing::tool_step;
namespace res = permissions::resolution;

// Asks for permission unless the call is a replay the user approved; then answers its input.
class AskingTool : public tools::RuntimeTool {
 public:
  // The scope is handed on unchanged as the ask's path_auth_scope; with no argument the ask
  // carries none.
  explicit AskingTool(std::optional<std::string> scope = std::nullopt) : scope_(std::move(scope)) {}
  std::string name() const override { return "Write"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("Write", "writes");
  }
  bool is_concurrency_safe(const json&) const override { return false; }
  // Asks on each check, without looking at the input or the context. The tests see one ask per
  // call, so an approved replay has to reach call() without a second ask from here.
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    tools::PermissionAsk ask;
    ask.message = "may Write write?";
    ask.suggestions = tools::default_permission_suggestions();
    ask.path_auth_scope = scope_;
    co_return tools::PermissionResult(ask);
  }
  async::Task<tools::ToolCallResult> call(json input, tools::ToolExecutionContext) const override {
    // Echoes the path it was given, so a test can tell from the stored text which input the call
    // really ran with. A missing path yields an empty string instead of an exception.
    co_return tools::tool_result_ok("Write", "wrote " + input.value("path", ""), json{});
  }

 private:
  std::optional<std::string> scope_;
};

// Raises an interaction named after the call until it is replayed with an answer; then answers it.
class QuestionTool : public tools::RuntimeTool {
 public:
  std::string name() const override { return "AskUserQuestion"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("AskUserQuestion", "asks");
  }
  bool is_concurrency_safe(const json&) const override { return false; }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    // No permission result means no ask, so the question raised in call() is the only thing that
    // can stop this tool.
    co_return std::nullopt;
  }
  async::Task<tools::ToolCallResult> call(json, tools::ToolExecutionContext context) const override {
    // The answer in the context is all that separates the replay from the first call; without this
    // branch the replay would raise the same question again.
    if (context.interaction_answer)
      co_return tools::tool_result_ok("AskUserQuestion", "answered " + context.interaction_answer->dump(),
                                      json{});
    tools::PendingUserInteraction asked;
    // Derived from the call id, so tests know it beforehand: call "a" waits under "q-a".
    asked.interaction_id = "q-" + context.tool_call_id;
    asked.kind = "askUserQuestion";
    asked.payload = json{{"questions", 1}};
    auto question = std::make_shared<const tools::PendingUserInteraction>(std::move(asked));
    // The question travels as the error side of the result, so a caller has to tell this error
    // kind apart from a tool that really failed.
    co_return tl::unexpected(tools::ToolError{tools::tool_error::UserInteractionRequired{question}});
  }
};

// Records the slot calls; either may be made to fail.
class RecordingSuspension : public RunSuspensionControl {
 public:
  async::Task<HostResult<void>> suspend_active_run(std::string, std::string) override {
    // Recorded before the failure switch is looked at, so a refused suspend still shows up in
    // calls.
    calls.push_back("suspend");
    if (fail_suspend) co_return tl::unexpected(llm::AgentRunError::persistence("No active run to suspend."));
    co_return HostResult<void>{};
  }
  async::Task<HostResult<void>> resume_suspended_run(std::string, std::string, cancellation::CancellationHandle) override {
    calls.push_back("resume");
    if (fail_resume) co_return tl::unexpected(llm::AgentRunError::persistence("No suspended run to resume."));
    co_return HostResult<void>{};
  }
  std::vector<std::string> calls;  // touched only by the turn's task
  bool fail_suspend = false;
  bool fail_resume = false;
};

// Shared wiring for both suites: a driver with real permission and interaction stores, a recording
// suspension and one thread that plays the human.
class HumanWaitFixture : public testing::TurnFixture {
 protected:
  // The driver receives the same shared objects the test keeps, so an answer resolved through
  // permissions_ or interactions_ reaches the turn that is waiting on it.
  void SetUp() override {
    TurnFixture::SetUp();
    driver_->permission_control_plane = permissions_;
    driver_->interaction_control_plane = interactions_;
    driver_->run_suspension = suspension_;
  }
  void TearDown() override {
    // The thread's lambda uses members of this fixture, so it must end before they are torn down,
    // and destroying a joinable std::thread terminates the process. Tests that have already joined
    // leave it not joinable, hence the check.
    if (answerer_.joinable()) answerer_.join();
    TurnFixture::TearDown();
  }
  // Answers from another thread, as the web API would.
  template <class F>
  void answer_with(F f) {
    // Assigning over a thread that is still joinable terminates the process, so a test that calls
    // this in a loop must join answerer_ before the next round.
    answerer_ = std::thread(std::move(f));
  }
  // The tool name has to equal AskingTool::name(), and the path key is the one its call() reads.
  static llm::ToolCall write(std::string id, std::string path) {
    return llm::ToolCall{std::move(id), "Write", json{{"path", std::move(path)}}};
  }
  std::vector<events::event::ToolCompleted> completed() const { return recorder_->all<events::event::ToolCompleted>(); }
  // Returns a pointer into the vector passed in, or null when no result has that id. Callers
  // therefore keep the vector in a named local for as long as they use the pointer.
  const events::event::ToolCompleted* completed_for(const std::vector<events::event::ToolCompleted>& all,
                                            const std::string& id) {
    for (const auto& c : all)
      if (c.tool_call_id == id) return &c;
    return nullptr;
  }
  bool log_has(const std::string& text) const { return !log_.messages_with(text).empty(); }

  std::shared_ptr<permissions::PendingPermissionRequestStore> permissions_ =
      std::make_shared<permissions::PendingPermissionRequestStore>();
  std::shared_ptr<run::InteractionControlPlane> interactions_ = std::make_shared<run::InteractionControlPlane>();
  std::shared_ptr<RecordingSuspension> suspension_ = std::make_shared<RecordingSuspension>();
  std::thread answerer_;
  // Carries the answering thread's own check back to the test body. It is atomic because the body
  // may read it while that thread has not been joined yet.
  std::atomic<bool> answerer_ok_{false};
  tarvo::testing::ProcessLog log_{""};
};

class TurnPermissionAsks : public HumanWaitFixture {};
class TurnInteractions : public HumanWaitFixture {};

// Two asks from one round are answered in reverse order, one denied and one approved with changed
// input. The turn must still report them in call order.
TEST_F(TurnPermissionAsks, EveryAskIsAnnouncedBeforeAnyAnswerIsTaken) {
  dispatcher_->register_tool(std::make_shared<AskingTool>());
  host_->steps = {tool_step({write("w1", "a.txt"), write("w2", "b.txt")}), answer_step("done")};
  answer_with([this] {
    // Both requests are pending and both asks announced while the turn already waits.
    const bool both = test::wait_until([this] {
      return permissions_->count_pending_permission_requests(conv_) == 2 &&
             recorder_->all<events::event::PermissionAsk>().size() == 2;
    });
    // Stored before either answer goes out, so the value is in place by the time the turn can
    // finish.
    answerer_ok_ = both;
    // The later answer first: it waits in its channel until the first one is in.
    (void)permissions_->resolve_pending_permission_record(
        "w2", res::Deny{"not that one", std::string("pathwrite:/data/out"), false, std::nullopt});
    (void)permissions_->resolve_pending_permission_record(
        "w1",
        res::Approve{std::string("go ahead"), std::nullopt, json{{"path", "c.txt"}}, false, std::nullopt});
  });
  auto result = run();
  // There are two layers to check: the outer one is empty when the run gave nothing back, the
  // inner one holds either the turn's outcome or its error. The message picks its text without
  // dereferencing an empty layer.
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(answerer_ok_) << "the two asks were not both pending and announced";

  // Asks, then the waiting stage naming the first ask, then the results.
  std::vector<std::string> order;
  for (const auto& e : recorder_->events()) {
    if (const auto* a = std::get_if<events::event::PermissionAsk>(&e.event))
      order.push_back("ask:" + a->tool_call_id);
    if (const auto* s = std::get_if<events::event::TurnStageChanged>(&e.event))
      if (const auto* w = std::get_if<events::turn_stage::WaitingPermission>(&s->stage))
        order.push_back("wait:" + w->tool_call_id);
    if (const auto* c = std::get_if<events::event::ToolCompleted>(&e.event))
      order.push_back("done:" + c->tool_call_id);
  }
  // Although w2 was answered first, w1 completes first. One waiting stage, named after w1, stands
  // for both asks.
  EXPECT_EQ(order, (std::vector<std::string>{"ask:w1", "ask:w2", "wait:w1", "done:w1", "done:w2"}));
  // A single suspend and resume pair covers the whole batch of asks, unlike questions, which take
  // one pair each.
  EXPECT_EQ(suspension_->calls, (std::vector<std::string>{"suspend", "resume"}));

  // The approval replayed the call with the new input and its message became a context note.
  const auto stored = host_->stored();
  // The model asked for a.txt; the stored text says c.txt because the approval carried replacement
  // input.
  EXPECT_NE(std::find(stored.begin(), stored.end(), "tool:w1:wrote c.txt"), stored.end());
  EXPECT_NE(std::find(stored.begin(), stored.end(), "modifier:go ahead"), stored.end());
  // The denial is an error result of the driver's own.
  const auto all = completed();
  const auto* denied = completed_for(all, "w2");
  ASSERT_NE(denied, nullptr);
  EXPECT_TRUE(denied->is_error);
  EXPECT_EQ(denied->content, "not that one");
  // With a start position of 0, rfind can only match at the front, so this is a prefix test.
  EXPECT_EQ(denied->message_id.rfind("tool-", 0), 0u);
  // And the run now refuses writes under that folder.
  std::lock_guard lock(driver_->query_engine->deny_scopes->mutex);
  // Scopes are keyed by run id. Indexing creates an empty list when the run has none, so a missing
  // denial shows up as size 0 in the next check.
  const auto& denials = driver_->query_engine->deny_scopes->scopes["run-1"];
  ASSERT_EQ(denials.size(), 1u);
  // The scope "pathwrite:/data/out" in the denial is split at its prefix: the rest becomes the
  // pattern and the prefix selects the operation.
  EXPECT_EQ(denials[0].pattern, "/data/out");
  EXPECT_EQ(denials[0].op, permissions::PathAccessOp::Write);
}

TEST_F(TurnPermissionAsks, CancellingTheTurnAnswersTheWaitingAsk) {
  dispatcher_->register_tool(std::make_shared<AskingTool>());
  host_->steps = {tool_step({write("w1", "a.txt")}), answer_step("never")};
  answer_with([this] {
    // Cancelling only after the ask is registered makes sure that the cancellation meets a pending
    // request and not a turn that has yet to ask.
    answerer_ok_ = test::wait_until([this] { return permissions_->has_pending_permission_request("w1"); });
    cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled);
  });
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(answerer_ok_);
  // Nobody resolved this request, so the cancelled turn has to take its own entry out of the
  // store.
  EXPECT_FALSE(permissions_->has_pending_permission_request("w1"));
  const auto all = completed();
  const auto* cancelled = completed_for(all, "w1");
  ASSERT_NE(cancelled, nullptr);
  EXPECT_TRUE(cancelled->is_error);
  EXPECT_EQ(cancelled->content, kPermissionCancelledText);
  EXPECT_EQ(cancelled->message_id.rfind("tool-", 0), 0u);
  // One request is the one that produced the tool call; the scripted "never" answer must not be
  // fetched after a cancellation.
  EXPECT_EQ(host_->requests().size(), 1u);
  // Cancellation is a successful result with a Cancelled outcome, not an error of the turn.
  EXPECT_TRUE(std::holds_alternative<events::turn_outcome::Cancelled>(result->value().outcome));
}

// The step on its own: what a refused call becomes, whichever way it was refused.
TEST_F(TurnPermissionAsks, RefusedCallsBecomeDriverResults) {
  // Each case is one way for the wait to end without approval, with the text the call's result
  // must then carry.
  struct Case {
    const char* name;
    std::function<void()> answer;
    const char* text;
  } cases[] = {
      {"cancelled turn", [this] { cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled); },
       kPermissionCancelledText},
      {"denied",
       [this] {
         (void)permissions_->resolve_pending_permission_record(
             "w1", res::Deny{"no", std::nullopt, false, std::nullopt});
       },
       "no"},
      {"session stopped",
       [this] { (void)permissions_->remove_pending_permission_requests(conv_, "stopped"); }, "stopped"},
  };
  for (const auto& c : cases) {
    // The first case leaves its handle cancelled, so later cases need a new one. It must be set
    // before ctx is built, since ctx takes cancel_ from here.
    cancel_ = cancellation::new_cancellation_handle();
    // The ask is built by hand, so no tool, dispatcher or host step takes part.
    query_engine::outcome::AskRequired ask{"w1", "Write", json{{"path", "a.txt"}}, tools::PermissionAsk{}, {}};
    ask.ask.message = "may I?";
    std::vector<RoundToolResult> outcomes{query_engine::ToolCallOutcome(ask)};
    HumanWaitContext ctx{driver_, driver_->query_engine,
                         agent::AgentRunContext{conv_, "run-1", run::PermissionMode::Default, cancel_}, nullptr};
    // The closure holds its own copy of the case's action next to the fixture pointer.
    answer_with([this, answer = c.answer] {
      answerer_ok_ = test::wait_until([this] { return permissions_->has_pending_permission_request("w1"); });
      answer();
    });
    auto final = runtime::testing::run_on(rt_, resolve_permission_asks(std::move(outcomes), ctx));
    // Joined inside the loop because the next answer_with() assigns to the same thread object.
    answerer_.join();
    ASSERT_TRUE(final && *final) << c.name;
    ASSERT_EQ((*final)->size(), 1u);
    // A round result wraps a call outcome, which in turn wraps the completed call. std::get throws
    // if either layer holds something else, so an ask left unresolved fails the test here.
    const auto& done = std::get<query_engine::outcome::Completed>(std::get<query_engine::ToolCallOutcome>((*final)->front()));
    EXPECT_EQ(done.result.content, c.text) << c.name;
    EXPECT_TRUE(done.result.is_error) << c.name;
    EXPECT_EQ(done.result_size_limit, 8000u) << c.name;
    EXPECT_EQ(done.message_id.rfind("tool-", 0), 0u) << c.name;
    // "tool-" is 5 characters and 36 more follow, 41 in all.
    EXPECT_EQ(done.message_id.size(), 5u + 36u) << c.name;
  }
}

TEST_F(TurnPermissionAsks, AWaitEndsWhenTheAnsweringSideGoesAway) {
  auto [tx, rx] = async::make_oneshot<permissions::PermissionResolution>();
  // The sender moves into a local that dies when the lambda returns, so the channel closes with
  // nothing sent. The lambda is mutable because moving out of a capture changes it.
  answer_with([sender = std::move(tx)]() mutable { auto dropped = std::move(sender); });
  auto closed = [] { return permissions::PermissionResolution(res::Cancel{kPermissionClosedText}); };
  // cancel_ is left alone here, so only the dropped sender can end the wait, and the answer then
  // comes from closed(). The receiver is passed by address and has to outlive the wait, which it
  // does because run_on is waited for here.
  auto answer = runtime::testing::run_on(rt_, await_human_answer<permissions::PermissionResolution>(
                                                  &rx, cancel_, [] {}, closed));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::get<res::Cancel>(*answer).message, kPermissionClosedText);
}

TEST_F(TurnPermissionAsks, WithoutAControlPlaneTheTurnFails) {
  // Undoes what SetUp wired. No answering thread is needed, as the turn must fail instead of
  // waiting.
  driver_->permission_control_plane = nullptr;
  dispatcher_->register_tool(std::make_shared<AskingTool>());
  host_->steps = {tool_step({write("w1", "a.txt")})};
  auto result = run();
  ASSERT_TRUE(result.has_value());
  // The run itself delivers a result; it is the inner layer that holds the error.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), kPermissionPlaneRequired);
}

// The two failures weigh differently: a failed suspend is logged and the turn goes on to finish,
// while a failed resume makes the turn fail.
TEST_F(TurnPermissionAsks, SlotFailures) {
  struct Case {
    bool fail_suspend, fail_resume;
    bool succeeds;
  } cases[] = {{true, false, true}, {false, true, false}};
  dispatcher_->register_tool(std::make_shared<AskingTool>());
  for (const auto& c : cases) {
    // Script, recorded calls and log start clean, so that the second case does not see traces of
    // the first.
    host_ = std::make_shared<testing::ScriptedHost>();
    suspension_->calls.clear();
    suspension_->fail_suspend = c.fail_suspend;
    suspension_->fail_resume = c.fail_resume;
    log_.clear();
    host_->steps = {tool_step({write("w1", "a.txt")}), answer_step("done")};
    answer_with([this] {
      answerer_ok_ = test::wait_until([this] { return permissions_->has_pending_permission_request("w1"); });
      (void)permissions_->resolve_pending_permission_record("w1", res::Approve{});
    });
    auto result = run();
    answerer_.join();
    ASSERT_TRUE(result.has_value());
    // This compares the inner layer: true for the failed suspend, false for the failed resume.
    EXPECT_EQ(result->has_value(), c.succeeds);
    if (c.fail_suspend) {
      EXPECT_TRUE(log_has("[chat_turn_driver] failed to suspend active run for user interaction session=" +
                          conv_ + " run=run-1: "));
    }
    if (c.fail_resume) {
      // Looks for the text anywhere in the message, so the driver may wrap the error that
      // RecordingSuspension returned.
      EXPECT_NE(result->error().message().find("No suspended run to resume."), std::string::npos);
    }
  }
}

TEST_F(TurnPermissionAsks, RunLocalDenyScopes) {
  struct Case {
    const char* scope;
    // Empty means that the scope string must be refused. The prefix selects the operation and is
    // case-sensitive, a blank path is refused, and a further colon, as in "pathdelete:C:\\x", does
    // not stop the scope from parsing.
    std::optional<permissions::PathAccessOp> op;
  } cases[] = {
      {"path:/a", permissions::PathAccessOp::Read},
      {"pathwrite:/a b", permissions::PathAccessOp::Write},
      {"pathdelete:C:\\x", permissions::PathAccessOp::Delete},
      {"pathwrite:   ", std::nullopt},
      {"PathWrite:/a", std::nullopt},
      {"write:/a", std::nullopt},
      {"pathwrite", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_run_local_deny_scope(c.scope);
    EXPECT_EQ(parsed.has_value(), c.op.has_value()) << c.scope;
    // Both sides need a value before they are dereferenced; a mismatch in presence has already
    // been reported above.
    if (parsed && c.op) {
      EXPECT_EQ(parsed->second, *c.op) << c.scope;
    }
  }
  query_engine::QueryEngine engine;
  add_run_local_path_deny(engine, "r", "pathwrite:/data");
  add_run_local_path_deny(engine, "r", "pathwrite:/data");
  add_run_local_path_deny(engine, "r", "path:/data");
  add_run_local_path_deny(engine, "r", "other:/data");
  // Four calls leave two entries: the second repeats the first, the third differs by operation and
  // counts, and the fourth has an unknown prefix and is dropped with a log line.
  EXPECT_EQ(engine.deny_scopes->scopes["r"].size(), 2u);
  EXPECT_TRUE(log_has("[query_engine] skip malformed run-local path deny scope=other:/data"));
}

// Unlike permission asks, which are all announced up front, questions from the same round are
// asked in turn, each only after the previous one is answered.
TEST_F(TurnInteractions, AnswersAreTakenOneInteractionAtATime) {
  dispatcher_->register_tool(std::make_shared<QuestionTool>());
  host_->steps = {tool_step({testing::call("a", "AskUserQuestion"), testing::call("b", "AskUserQuestion")}),
                  answer_step("done")};
  answer_with([this] {
    // Both questions are always answered, so a failed check fails the test instead of leaving the turn waiting.
    const bool first = test::wait_until([this] { return interactions_->has_pending_interaction("q-a"); });
    // The question is announced just after it is registered.
    const bool announced =
        test::wait_until([this] { return recorder_->all<events::event::InteractionRequired>().size() == 1; });
    // The second question is not asked before the first is answered.
    const bool one_at_a_time = !interactions_->has_pending_interaction("q-b") &&
                               recorder_->all<events::event::InteractionRequired>().size() == 1;
    (void)interactions_->resolve_pending_interaction("q-a", run::interaction_answer::Submit{json{{"answers", 1}}});
    // q-b can only appear once the answer to q-a has been taken, so this wait also shows that the
    // turn moved on.
    const bool second = test::wait_until([this] { return interactions_->has_pending_interaction("q-b"); });
    (void)interactions_->resolve_pending_interaction("q-b", run::interaction_answer::Submit{json{{"answers", 2}}});
    answerer_ok_ = first && announced && one_at_a_time && second;
  });
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(answerer_ok_);
  const auto stored = host_->stored();
  // The submitted JSON comes back through the tool's replay, which dumps it in compact form, so
  // {"answers": 1} is stored without spaces.
  EXPECT_NE(std::find(stored.begin(), stored.end(), "tool:a:answered {\"answers\":1}"), stored.end());
  EXPECT_NE(std::find(stored.begin(), stored.end(), "tool:b:answered {\"answers\":2}"), stored.end());
  std::vector<std::string> order;
  for (const auto& name : recorder_->names())
    if (name.rfind("interaction", 0) == 0) order.push_back(name);
  // The prefix filter keeps both the asked and the resolved events, and their strict alternation
  // shows that the waits do not overlap.
  EXPECT_EQ(order, (std::vector<std::string>{"interaction:q-a", "interaction-resolved:q-a", "interaction:q-b",
                                             "interaction-resolved:q-b"}));
  // Each wait showed its stage once and gave up the slot.
  std::vector<std::string> stages;
  for (const auto& s : recorder_->all<events::event::TurnStageChanged>())
    if (const auto* w = std::get_if<events::turn_stage::WaitingInteraction>(&s.stage))
      stages.push_back(w->interaction_kind + ":" + w->interaction_id);
  // The stage shows the tool's name as its kind, not the "askUserQuestion" that the tool put in
  // the interaction.
  EXPECT_EQ(stages, (std::vector<std::string>{"AskUserQuestion:q-a", "AskUserQuestion:q-b"}));
  // The slot is taken back between the two questions, so each has its own suspend and resume pair.
  EXPECT_EQ(suspension_->calls, (std::vector<std::string>{"suspend", "resume", "suspend", "resume"}));
}

TEST_F(TurnInteractions, CancellingTheTurnAnswersTheQuestionWithoutAResolvedEvent) {
  dispatcher_->register_tool(std::make_shared<QuestionTool>());
  host_->steps = {tool_step({testing::call("a", "AskUserQuestion")}), answer_step("never")};
  answer_with([this] {
    answerer_ok_ = test::wait_until([this] { return interactions_->has_pending_interaction("q-a"); });
    cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled);
  });
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(answerer_ok_);
  const auto all = completed();
  const auto* cancelled = completed_for(all, "a");
  // The cancelled question still gets a tool result, so the call does not stay unanswered.
  ASSERT_NE(cancelled, nullptr);
  EXPECT_TRUE(cancelled->is_error);
  EXPECT_EQ(cancelled->content, kInteractionCancelledText);
  EXPECT_EQ(cancelled->message_id.rfind("tool-", 0), 0u);
  EXPECT_TRUE(recorder_->all<events::event::InteractionResolved>().empty());
}

// Counterpart of the permission test: the question cannot be registered anywhere, so the turn ends
// with an error instead of waiting.
TEST_F(TurnInteractions, WithoutAControlPlaneTheTurnFails) {
  driver_->interaction_control_plane = nullptr;
  dispatcher_->register_tool(std::make_shared<QuestionTool>());
  host_->steps = {tool_step({testing::call("a", "AskUserQuestion")})};
  auto result = run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), kInteractionPlaneRequired);
}

// Checks three helpers on hand-built round results: which skill directories count as loaded, how
// they are removed from a list, and when a round counts as having a failed write.
TEST_F(TurnInteractions, LoadedSkillsAndFailedWrites) {
  const auto root = tarvo::testing::program_test_home().root() / ("skills-" + conv_);
  std::filesystem::create_directories(root / "good");
  std::ofstream(root / "good" / "SKILL.md") << "---\nname: good\n---\n";
  std::filesystem::create_directories(root / "no-skill-md");
  // Paths are compared as text, so the expected value must have links resolved as well.
  // canonical() throws for a path that does not exist, so the directory is created first.
  const std::string good = std::filesystem::canonical(root / "good").string();

  auto ok = [](std::string id, std::string tool) {
    query_engine::outcome::Completed c;
    c.tool_call_id = std::move(id);
    // Copied here because the next line moves the name away; swapping the two could leave
    // tool_name empty.
    c.tool_name = tool;
    c.result = tools::tool_result_ok(std::move(tool), "ok", json{});
    return RoundToolResult(query_engine::ToolCallOutcome(std::move(c)));
  };
  auto failed = [&](std::string id, std::string tool) {
    auto r = ok(std::move(id), std::move(tool));
    // std::get returns a reference into the nested variants, so this changes r in place.
    std::get<query_engine::outcome::Completed>(std::get<query_engine::ToolCallOutcome>(r)).result.is_error = true;
    return r;
  };
  auto skill = [](std::string id, json input) {
    return llm::ToolCall{std::move(id), "Skill", std::move(input)};
  };
  // Results and calls are matched through their ids. s1 gives the good directory once the padding
  // around its path is trimmed; s2 is blank, s3 names a directory without SKILL.md and s5 has an
  // array where an object is needed, so these add nothing.
  const std::vector<RoundToolResult> outcomes{ok("s1", "Skill"), ok("s2", "Skill"), ok("s3", "Skill"),
                                              failed("s4", "Skill"), ok("s5", "Skill")};
  const std::vector<llm::ToolCall> calls{skill("s1", json{{"skill_id", "  " + good + " "}}),
                                         skill("s2", json{{"skill_id", "   "}}),
                                         skill("s3", json{{"skill_id", (root / "no-skill-md").string()}}),
                                         skill("s4", json{{"skill_id", good}}), skill("s5", json::array())};
  const std::set<std::string> loaded = loaded_skill_dirs(outcomes, calls);
  EXPECT_EQ(loaded, std::set<std::string>{good});
  std::vector<std::string> unloaded{"other", good, good + "/", "last"};
  drop_loaded_skills(unloaded, loaded);
  // Only the exact text is removed: the same directory with a trailing slash stays, and the
  // remaining entries keep their order.
  EXPECT_EQ(unloaded, (std::vector<std::string>{"other", good + "/", "last"}));

  // The intents are the ids of calls that meant to write, and flag is the expected verdict. An ask
  // left unanswered or a call refused by the round counts as a failed write, but a pending
  // question does not. A failure of "x" is ignored when only "w" is in the set.
  struct Case {
    const char* name;
    RoundToolResult outcome;
    std::set<std::string> intents;
    bool flag;
  } cases[] = {
      {"denied write", failed("w", "Write"), {"w"}, true},
      {"successful write", ok("w", "Write"), {"w"}, false},
      {"unanswered ask", query_engine::ToolCallOutcome(query_engine::outcome::AskRequired{"w", "Write", json{}, {}, {}}), {"w"}, true},
      {"refused by the round", SyntheticToolCompletion{"w", "Write", "blocked", "tool-1"}, {"w"}, true},
      {"question",
       query_engine::ToolCallOutcome(query_engine::outcome::InteractionRequired{"w", "Write", json{}, nullptr}),
       {"w"},
       false},
      {"no write intent", failed("w", "Write"), {}, false},
      {"another call failed", failed("x", "Write"), {"w"}, false},
  };
  // Each case is passed as a round with a single outcome, so the verdict depends on that outcome
  // alone.
  for (const auto& c : cases) EXPECT_EQ(round_failed_write({c.outcome}, c.intents), c.flag) << c.name;
}

}  // namespace
}  // namespace tarvo::runtime::chat
