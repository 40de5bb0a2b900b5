/*
 * Runs whole chat turns through the driver with a scripted host and checks outcome, stored
 * messages, events, milestones and the stage file. A test queues the model's steps in
 * host_->steps; a step with tool calls leads to a round of tools and then to the next step, and an
 * answer ends the loop. What the host stored shows the order that matters most: an assistant
 * message with calls is stored before its tool results, and the final text comes last. Failures
 * and empty ids are scripted by call number, and a cancel is given through cancel_. The smaller
 * helpers for outcome, final text, redaction and synthetic results are also tested on their own.
 */
#include "runtime/chat/chat_turn_driver.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/content_filter.h"
#include "runtime/chat/chat_turn_tool_results.h"
#include "runtime/chat/post_process.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "support/log_capture.h"
#include "support/redaction_cases.h"
#include "support/wait.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat::testing {
namespace {

using TurnLifecycle = TurnFixture;
using TurnFinalisation = TurnFixture;
using TurnModelStep = TurnFixture;
using ToolResultBatches = TurnFixture;
using SyntheticToolResults = TurnFixture;
using storage::file_store::MessageErrorKind;

// --- lifecycle ---

TEST_F(TurnLifecycle, ToolCallThenAnswerWritesMilestonesAndStoresInOrder) {
  // One tool step and one answer make two iterations, hence the two token estimates among the
  // milestones, one before each model step.
  host_->steps = {tool_step({call("c1")}), answer_step("all done")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(std::holds_alternative<events::turn_outcome::Success>((*result)->outcome));
  EXPECT_EQ((*result)->iterations, 2u);

  EXPECT_EQ(milestone_names(),
            (std::vector<std::string>{"turn.prompt.loaded", "turn.config.loaded", "turn.history.loaded",
                                      "turn.started", "turn.tokens.estimated", "turn.tokens.estimated",
                                      "turn.completed"}));
  const auto ms = milestones();
  // The telemetry file masks every member whose name holds "token", the budget included.
  EXPECT_EQ(ms[1]["payload"], json({{"maxIterations", 120}, {"tokenBudget", "[REDACTED]"}}));
  // The milestone holds the length of "hello", 5, and not the text.
  EXPECT_EQ(ms[3]["payload"], json({{"conversationId", conv_}, {"userMessageLength", 5}}));
  EXPECT_EQ(ms[4].count("ok"), 0u) << "the estimate carries no ok";
  EXPECT_EQ(ms[4]["payload"].size(), 5u);
  EXPECT_EQ(ms[6].count("payload"), 0u) << "a successful turn's milestone has no payload";

  // The first step had no text, so its entry is a bare "iteration:". It is stored all the same,
  // and ahead of the tool result, because the result refers to a call that lives in that message.
  EXPECT_EQ(host_->stored(), (std::vector<std::string>{"user:hello", "iteration:", "tool:c1:file text",
                                                       "assistant:all done"}));
  EXPECT_EQ(recorder_->names(),
            (std::vector<std::string>{"started", "persisted:user", "persisted:assistant",
                                      "persisted:assistant", "done", "completed", "idle:agent-run-1"}))
      << "no separator after an empty first text";
  // The second step sees the assistant message with its id, then the tool result.
  const auto second = host_->requests().at(1).messages;
  ASSERT_GE(second.size(), 2u);
  // The id the host returned on storing is written into the message in memory, so the next request
  // and the store name the same message.
  EXPECT_EQ(second[second.size() - 2]["id"], "msg-i2");
  EXPECT_EQ(second.back()["toolCallId"], "c1");
  EXPECT_EQ(host_->requests()[0].step_value, 90u);
  EXPECT_EQ(host_->requests()[0].token_budget, 32768u);
  // The stage file lives only as long as the turn. DroppedTurnRemovesItsStageFileAndWritesNoEnd
  // sees it exist in between.
  EXPECT_FALSE(std::filesystem::exists(stage_file()));
}

TEST_F(TurnLifecycle, SeparatorGoesOutBetweenIterationsWithText) {
  // Here the first step has a text, which the test above lacks, and that alone brings the
  // separator.
  host_->steps = {tool_step({call("c1")}, "looking"), answer_step("found")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  // The scripted host sends no text deltas of its own, so the one recorded is the separator from
  // the driver.
  EXPECT_EQ(recorder_->all<events::event::TextDelta>().size(), 1u);
  EXPECT_EQ(recorder_->all<events::event::TextDelta>().at(0).delta, "\n\n");
  // The separator is for the live stream alone. The stored answer is the second step's text
  // without it.
  EXPECT_EQ(host_->stored().back(), "assistant:found");
}

TEST_F(TurnLifecycle, FailedHostOperationEndsTurnWithItsError) {
  struct Case {
    std::string op;
    int call;
  };
  for (const Case& c : std::vector<Case>{{"load_history", 1},
                                         {"load_turn_config_overrides", 1},
                                         {"get_tool_defs", 1},
                                         {"build_system_prompt", 1},
                                         {"annotate_attachments", 1},
                                         {"persist_user_message", 1},
                                         {"run_llm_step", 1}}) {
    SCOPED_TRACE(c.op);
    // Conversation, host, recorder and bus are all replaced, so milestones and events of an
    // earlier case can't be counted in this one.
    conv_ = "conv-" + new_uuid_v4_text();
    host_ = std::make_shared<ScriptedHost>();
    recorder_ = std::make_shared<EventRecorder>();
    driver_->bus = events::new_event_bus();
    events::subscribe_runtime_events(driver_->bus, recorder_);
    host_->failures[c.op] = {c.call};
    auto result = run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // A failed model step is left out here: it stores a reply of its own through
    // persist_assistant_message, as StreamErrorStoresAReplyAndClosesOpenCalls shows.
    if (c.op != "run_llm_step") {
      EXPECT_EQ(result->error().message(), "Persistence error: " + c.op + " refused call 1");
      EXPECT_FALSE(host_->called("persist_assistant_message"));
    }
    EXPECT_TRUE(recorder_->all<events::event::TurnCompleted>().empty());
    // The stage file must go on every one of these early exits too, not just at the normal end.
    EXPECT_FALSE(std::filesystem::exists(stage_file()));
    const auto names = milestone_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "turn.completed"), 0);
  }
}

TEST_F(TurnLifecycle, ToolCallingModelStopsAtTheIterationLimit) {
  // The limit is 3 and five tool steps are queued, so two of them are never asked for.
  host_->overrides.max_iterations = 3;
  for (int i = 0; i < 5; ++i) host_->steps.push_back(tool_step({call("c" + std::to_string(i))}));
  auto result = run();
  ASSERT_TRUE(result && *result);
  // Reaching the limit is an outcome, not an error: the turn returns a value and a last message is
  // stored.
  EXPECT_EQ((*result)->outcome, events::TurnOutcome(events::turn_outcome::MaxIterationsReached{3}));
  EXPECT_EQ(host_->requests().size(), 3u);
  EXPECT_EQ(host_->stored().back(), "assistant:" + strip_tool_call_markup(iteration_limit_notice(3)))
      << "the notice alone, no apology";
  ASSERT_TRUE(host_->assistant_errors().back());
  // The stored message is marked with its own kind, so it can be told from a plain answer with the
  // same text.
  EXPECT_EQ(host_->assistant_errors().back()->kind, MessageErrorKind::MaxIterations);
  EXPECT_EQ(milestones().back()["payload"], json({{"outcome", "MaxIterationsReached { iterations: 3 }"}}));
}

// The turn's task aborted while the model step is pending.
class StallingHost : public ScriptedHost {
 public:
  // Atomic because the test's thread polls it while the runtime sets it from the coroutine.
  std::atomic<bool> entered{false};
  async::Task<LlmStepResult> run_llm_step(LlmStepRequest, events::EventBus, cancellation::CancellationHandle) override {
    entered = true;
    // The timer waits on the coroutine's own executor, so the abort reaches the pending wait. The
    // hour is far longer than the test's limit of 30 seconds, and the answer after it is never
    // returned.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return answer_step("never");
  }
};

TEST_F(TurnLifecycle, DroppedTurnRemovesItsStageFileAndWritesNoEnd) {
  auto stalling = std::make_shared<StallingHost>();
  boost::asio::cancellation_signal signal;
  // The turn is spawned by hand and not through run(), because the test needs a cancellation slot
  // on the task itself. This is a different route from cancel_: here the coroutine is torn down
  // where it waits.
  auto future =
      boost::asio::co_spawn(rt_.executor(), run_chat_turn(driver_, stalling, request()),
                            boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  // Without this wait the signal could come before the model step, and the check on the stage file
  // would depend on timing.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return stalling->entered.load(); }))
      << "the model step never began";
  EXPECT_TRUE(std::filesystem::exists(stage_file()));
  // The signal is raised on the runtime's executor, where the coroutine runs. Signal and slot do
  // no locking of their own, so it is not raised from the test's thread.
  boost::asio::post(rt_.executor(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the turn did not stop";
  // The aborted wait throws, and the future passes that on in place of a turn result.
  EXPECT_ANY_THROW(future.get());
  // No code after the wait ran in the normal way, so the file's removal must hang on the unwinding
  // of the coroutine.
  EXPECT_FALSE(std::filesystem::exists(stage_file()));
  const auto names = milestone_names();
  // A dropped turn leaves no end milestone, whereas a turn cancelled through its handle ends with
  // "turn.cancelled".
  EXPECT_EQ(std::count(names.begin(), names.end(), "turn.completed"), 0);
  EXPECT_TRUE(recorder_->all<events::event::TurnCompleted>().empty());
}

// --- finalisation ---

TEST_F(TurnFinalisation, OutcomeTakesTheFirstRuleThatApplies) {
  // The error as a plain text, set on the inputs in the loop: g++ 12's optimiser misreads a table of
  // optional strings as a read of an unset flag.
  struct Case {
    bool cancelled;
    const char* execution_error;  // none when null
    std::optional<double> cost_budget_usd;
    double estimated_cost_usd;
    bool finished;
    std::uint64_t max_iterations;
    std::string expected;
  };
  // The early rows also meet the conditions of later rules, so they fix the order: cancelled,
  // error, budget, then finished or not. The budget counts as exceeded once the cost equals it:
  // 1.0 of 1.0 is over, 0.5 is not. Without a budget a cost of 9.0 changes nothing. The iteration
  // limit is named only when no other rule applies and the turn did not finish.
  const std::vector<Case> cases = {
      {true, "boom", 1.0, 2.0, true, 120, "Cancelled"},
      {false, "boom", 1.0, 2.0, true, 120, "ExecutionError { message: \"boom\" }"},
      {false, nullptr, 1.0, 1.0, true, 120,
       "BudgetExceeded { reason: \"Reached maximum budget ($1.00); estimated cost: $1.0000\", "
       "total_cost_usd: 1.0 }"},
      {false, nullptr, 1.0, 0.5, true, 120, "Success"},
      {false, nullptr, std::nullopt, 9.0, true, 120, "Success"},
      {false, nullptr, std::nullopt, 0, false, 7, "MaxIterationsReached { iterations: 7 }"},
  };
  for (const auto& c : cases) {
    OutcomeInputs in;
    in.cancelled = c.cancelled;
    // A null pointer must not reach the assignment, since building a string from null is
    // undefined. The field stays empty instead.
    if (c.execution_error) in.execution_error = c.execution_error;
    in.cost_budget_usd = c.cost_budget_usd;
    in.estimated_cost_usd = c.estimated_cost_usd;
    in.finished = c.finished;
    in.max_iterations = c.max_iterations;
    EXPECT_EQ(outcome_debug_form(decide_turn_outcome(in)), c.expected);
  }
}

TEST_F(TurnFinalisation, FinalTextPostProcessing) {
  struct Case {
    std::string text;
    std::uint64_t iterations;
    bool cancelled;
    std::string expected;
  };
  // The limit is 5 in all rows. An empty text turns into the apology below the limit, into the
  // cancel mark when cancelled and into the notice alone at the limit; a partial text keeps its
  // words and gets the notice after them. A text of nothing but call markup ends as an empty
  // string and does not get the apology.
  const std::vector<Case> cases = {
      {"answer", 1, false, "answer"},
      {"  ", 1, false, std::string(kEmptyAnswerText)},
      {"", 1, true, std::string(kCancelMark)},
      {"", 5, false, strip_tool_call_markup(iteration_limit_notice(5))},
      {"partial", 5, false, "partial" + iteration_limit_notice(5)},
      {"<function_calls><invoke name=\"x\"></invoke></function_calls>", 1, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post_process_final_text(c.text, c.iterations, 5, c.cancelled), c.expected);
  EXPECT_EQ(apply_cancel_mark(""), "（已取消）");
  EXPECT_EQ(apply_cancel_mark("partial"), "partial\n\n（已取消）");
  // A mark found anywhere in the text is enough, so applying it a second time adds nothing.
  EXPECT_EQ(apply_cancel_mark("a（已取消）b"), "a（已取消）b");
}

TEST_F(TurnFinalisation, BudgetReachedByTheTurnsUsage) {
  driver_->cost_budget_usd = 1.35;
  driver_->price_per_1k_tokens = 0.01;
  // The usage adds up to 178000 tokens, which would cost 1.78 at 0.01 per thousand. The expected
  // 1.35 stands for 135000, so cached tokens are weighted. The figures fit 100000 + 20000 in full,
  // 8000 written to the cache at 1.25 (10000) and 50000 read from it at 0.1 (5000).
  host_->steps = {answer_step("costly", usage(100000, 20000, 8000, 50000))};
  auto result = run();
  ASSERT_TRUE(result && *result);
  const auto* budget = std::get_if<events::turn_outcome::BudgetExceeded>(&(*result)->outcome);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->reason, "Reached maximum budget ($1.35); estimated cost: $1.3500");
  EXPECT_DOUBLE_EQ(budget->total_cost_usd, 1.35);
  ASSERT_TRUE(host_->assistant_errors().back());
  EXPECT_EQ(host_->assistant_errors().back()->message, "已超出预算（约 $1.3500），请调整预算或新建会话。");
  // The message is the text for the user; raw keeps the English reason of the outcome word for
  // word.
  EXPECT_EQ(host_->assistant_errors().back()->raw, budget->reason);
  const auto completed = recorder_->all<events::event::TurnCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  ASSERT_TRUE(completed[0].total_cost_usd);
  EXPECT_DOUBLE_EQ(*completed[0].total_cost_usd, 1.35);
  EXPECT_EQ(completed[0].total_cache_read_input_tokens, 50000u);
  // The turn's usage is also added to the totals the driver holds, which outlive the turn.
  EXPECT_EQ(driver_->usage->totals.cache_creation_input_tokens, 8000u);
}

TEST_F(TurnFinalisation, CostIsReportedOnlyWithABudget) {
  // A price is set but no budget, so the cost could be worked out and is still left out of the
  // event.
  driver_->price_per_1k_tokens = 0.01;
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE(recorder_->all<events::event::TurnCompleted>().at(0).total_cost_usd);
}

TEST_F(TurnFinalisation, OpenPermissionRequestsAreResolvedAsOrphaned) {
  auto plane = std::make_shared<permissions::PendingPermissionRequestStore>();
  driver_->permission_control_plane = plane;
  permissions::PendingPermissionRequest pending;
  pending.tool_call_id = "ask-1";
  pending.conversation_id = conv_;
  // The receiver is held until the test ends, so the request is still open when the turn reaches
  // its end.
  auto receiver = plane->insert_pending_permission_request(pending);
  ASSERT_TRUE(receiver);
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(plane->count_pending_permission_requests(conv_), 0u);
  // The orphaned request is reported before the final answer is stored and before "done", so a
  // listener sees it closed while the turn is still live.
  EXPECT_EQ(recorder_->names(),
            (std::vector<std::string>{"started", "persisted:user", "orphaned:1", "persisted:assistant",
                                      "done", "completed", "idle:agent-run-1"}));
}

TEST_F(TurnFinalisation, FailedFinalAnswerStoreEndsWithoutCompletion) {
  // No tool runs here, so the first call is the one for the final answer. Because the milestone is
  // written earlier, "turn.completed" in the milestones does not prove that the answer was stored;
  // the TurnCompleted event comes after the store.
  host_->failures["persist_assistant_message"] = {1};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(milestone_names().back(), "turn.completed") << "the milestone comes before the store";
  EXPECT_TRUE(recorder_->all<events::event::TurnCompleted>().empty());
  EXPECT_FALSE(std::filesystem::exists(stage_file()));
}

// --- model step ---

TEST_F(TurnModelStep, RedactErrorText) {
  struct Case {
    std::string in, out;
  };
  // The name and the sign after it stay and the value goes. The value ends at an ampersand, a
  // space, a quote, a newline or a backslash, which covers a newline still written as two
  // characters. An empty value gets the mask too, and a second secret in the same text is found as
  // well.
  const std::vector<Case> cases = {
      {"access_token=abc&x=1", "access_token=REDACTED&x=1"},
      {"token= rest", "token=REDACTED rest"},
      {"session_key=s1 session=s2\"", "session_key=REDACTED session=REDACTED\""},
      {"token=a token=b", "token=REDACTED token=REDACTED"},
      {"ends with apiKey=", "ends with apiKey=REDACTED"},
      {"Authorization: Bearer sk-123\\n", "Authorization: Bearer REDACTED\\n"},
      {"api_key=k\nline", "api_key=REDACTED\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_error_text(c.in), c.out) << c.in;
  // 500 characters pass unchanged. With 501 the first 500 stay and the ellipsis comes on top, so
  // the result can be 501 long.
  EXPECT_EQ(redact_error_text(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(redact_error_text(std::string(501, 'x')), std::string(500, 'x') + "…");
  std::string chinese;
  for (int i = 0; i < 501; ++i) chinese += "中";
  // Each of these characters takes three bytes, so the result has 1500 bytes plus three for the
  // ellipsis. A cut by bytes would end far earlier and could split a character.
  EXPECT_EQ(redact_error_text(chinese).size(), 500u * 3 + std::string("…").size()) << "cut by characters";
}

// The chat's stored error texts go through the program's one redactor too, with their own mask: every form
// of the shared corpus, and an upstream failure's text on its way into messages.jsonl.
class RedactionCorpus : public TurnModelStep {};

TEST_F(RedactionCorpus, ChatStoredErrorTextsMaskEveryForm) {
  // Turns the corpus's mask "[REDACTED]", ten characters long, into the chat's form without
  // brackets. The search goes on from the place just replaced and ends, because the new text has
  // no bracket to match again.
  auto with_chat_mask = [](std::string text) {
    for (std::size_t at = text.find("[REDACTED]"); at != std::string::npos; at = text.find("[REDACTED]", at))
      text.replace(at, 10, "REDACTED");
    return text;
  };
  for (const auto& [in, out] : tarvo::testing::kRedactionCases)
    EXPECT_EQ(redact_error_text(in), with_chat_mask(out)) << in;
  // Ordinary texts must come back unchanged, so a redactor that masks too much fails here.
  for (const char* text : tarvo::testing::kReadableTexts) EXPECT_EQ(redact_error_text(text), text);

  // The second argument is the upstream's raw text, with a secret as a JSON member, a Basic login,
  // a header and a cookie. In the cookie line everything after the name is masked, the harmless
  // "theme" included.
  host_->steps = {tl::unexpected(llm::AgentRunError::llm_reported(
      "模型服务拒绝了请求",
      R"(401 {"password":"hunter2"} Basic dXNlcjpwYXNz X-Api-Key: k1)" "\nCookie: sid=abc; theme=dark"))};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The check is on what was handed to the store, so it proves that the redactor is really applied
  // on that path and not only when called directly.
  EXPECT_EQ(host_->assistant_errors().back()->raw,
            R"(401 {"password":"REDACTED"} Basic REDACTED X-Api-Key: REDACTED)" "\nCookie: REDACTED");
}

TEST_F(TurnModelStep, MessageErrorOfEachFailureKind) {
  using E = llm::AgentRunError;
  struct Case {
    E error;
    MessageErrorKind kind;
    std::string message;
    std::optional<std::string> raw;
  };
  // The message is what the user reads, and raw is the redacted detail. A reported error brings
  // its own message, and without detail raw stays empty. Errors with no text for the user fall
  // back to the general one and put their own wording, prefix included, into raw.
  const std::vector<Case> cases = {
      {E::llm_reported("服务繁忙", "token=abc"), MessageErrorKind::Unknown, "服务繁忙", "token=REDACTED"},
      {E::llm_reported("服务繁忙", std::nullopt), MessageErrorKind::Unknown, "服务繁忙", std::nullopt},
      {E::auth_expired(), MessageErrorKind::AuthFailed, "登录已过期，请重新登录", std::nullopt},
      {E::auth_expired("session=s"), MessageErrorKind::AuthFailed, "登录已过期，请重新登录",
       "session=REDACTED"},
      {E::max_retries_exceeded(), MessageErrorKind::Unknown, std::string(kModelUnavailableText),
       "Max retries exceeded"},
      {E::llm("upstream token=t"), MessageErrorKind::Unknown, std::string(kModelUnavailableText),
       "LLM error: upstream token=REDACTED"},
  };
  for (const auto& c : cases) {
    const auto record = build_message_error(c.error);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.raw, c.raw);
  }
}

TEST_F(TurnModelStep, StreamErrorStoresAReplyAndClosesOpenCalls) {
  // The history holds a call without a result. It is closed when the turn fails, so the next
  // request does not start with an unanswered call.
  host_->history = {json{{"role", "assistant"},
                         {"content", ""},
                         {"toolCalls", json::array({{{"id", "old"}, {"name", "Read"}}})}}};
  host_->steps = {tl::unexpected(llm::AgentRunError::llm_reported("模型服务拒绝了请求", "Bearer secret"))};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "LLM error: 模型服务拒绝了请求");
  // The synthetic result is stored before the error reply, which keeps the reply the last message
  // of the turn.
  EXPECT_EQ(host_->stored(), (std::vector<std::string>{
                                 "user:hello", "tool:old:Tool execution was interrupted before completion.",
                                 "assistant:模型服务拒绝了请求"}));
  EXPECT_EQ(host_->assistant_errors().back()->raw, "Bearer REDACTED");
  // "done" and "idle" still go out, so a listener stops waiting, but there is no "completed" for a
  // failed turn.
  EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"started", "persisted:user", "persisted:assistant",
                                                          "done", "idle:agent-run-1"}));
  EXPECT_FALSE(std::filesystem::exists(stage_file()));
  const auto names = milestone_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "streaming.error_message.persisted"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "turn.completed"), 0);
}

TEST_F(TurnModelStep, PromptTooLongGetsItsOwnReply) {
  host_->steps = {tl::unexpected(llm::AgentRunError::prompt_too_long("context_length_exceeded api_key=k"))};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "context_length_exceeded api_key=k");
  // The reply tells the user what to do, unlike the general text for a model that is unavailable,
  // and it has a kind of its own for the same purpose.
  EXPECT_EQ(host_->stored().back(), "assistant:对话上下文已超出模型限制。请新建会话或精简历史后再试。");
  EXPECT_EQ(host_->assistant_errors().back()->kind, MessageErrorKind::PromptTooLong);
  EXPECT_EQ(host_->assistant_errors().back()->raw, "context_length_exceeded api_key=REDACTED");
  const auto errors = recorder_->all<events::event::StreamError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, "context_length_exceeded api_key=k");
  // The event has no code here; the prompt's length is told by its text alone.
  EXPECT_FALSE(errors[0].code);
}

TEST_F(TurnModelStep, IterationAssistantThatIsNotDurableStopsTheTurn) {
  struct Case {
    bool fail;
    std::string expected;
  };
  for (const Case& c :
       std::vector<Case>{{true,
                          "failed to persist iteration assistant message: Persistence error: "
                          "persist_iteration_assistant_message refused call 1"},
                         {false, "iteration assistant persistence returned no durable message id"}}) {
    // The failures count calls from 1, so each case needs a host that has not been called yet.
    host_ = std::make_shared<ScriptedHost>();
    (c.fail ? host_->failures : host_->empty_ids)["persist_iteration_assistant_message"] = {1};
    // The step has a text and a call, and the message that holds both must have an id before its
    // tools may run. An empty id is treated like a failed store: the results would refer to a
    // message that can't be found again.
    host_->steps = {tool_step({call("c1")}, "step text")};
    auto result = run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), c.expected);
    EXPECT_FALSE(host_->called("persist_tool_messages")) << "the round does not run";
  }
}

TEST_F(TurnModelStep, AssistantMessageCarriesCallsAndThinking) {
  host_->steps = {
      LlmStepOutcome{step::ToolCalls{usage(1, 1), "let me read", {json{{"thinking", "hm"}}}, {call("c1")}}},
      answer_step("ok")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  const auto messages = host_->requests().at(1).messages;
  // The tool result is the last message, so the assistant message with the call stands one before
  // it.
  const json& assistant = messages[messages.size() - 2];
  EXPECT_EQ(assistant["toolCalls"],
            json::array({{{"arguments", {{"path", "a.txt"}}}, {"id", "c1"}, {"name", "Read"}}}));
  EXPECT_EQ(assistant["thinkingBlocks"], json::array({{{"thinking", "hm"}}}));
  EXPECT_EQ(assistant["conversationId"], conv_);
  // Index 0 is the user's message. The event for the assistant carries text and thinking, while
  // the calls are only in the message for the model.
  const auto persisted = recorder_->all<events::event::MessagePersisted>().at(1);
  EXPECT_EQ(persisted.content,
            json({{"text", "let me read"}, {"thinkingBlocks", json::array({{{"thinking", "hm"}}})}}));
  EXPECT_EQ((*result)->final_text, "ok");
}

// The stored answer keeps the thinking of the step whose text it is: not that of an earlier tool step, and
// every piece's when an answer cut at the output limit was continued.
TEST_F(TurnModelStep, FinalAnswerKeepsTheThinkingOfItsOwnStep) {
  const json a{{"thinking", "a"}, {"type", "thinking"}};
  const json b{{"signature", "s"}, {"thinking", "b"}, {"type", "thinking"}};
  // Builds an answer step with a chosen stop reason, since the stop reason decides whether the
  // turn ends or asks for more.
  auto answer = [](std::string stop, std::string text, std::vector<json> blocks) -> LlmStepResult {
    return LlmStepOutcome{step::ContentComplete{usage(1, 1), std::move(stop), std::move(text), std::move(blocks)}};
  };
  struct Case {
    const char* name;
    std::vector<LlmStepResult> steps;
    std::string stored;
    std::vector<json> blocks;
  };
  std::vector<Case> cases;
  cases.push_back({"one answer", {answer("end_turn", "done", {a, b})}, "assistant:done", {a, b}});
  cases.push_back({"after a tool step",
                   {LlmStepOutcome{step::ToolCalls{usage(1, 1), "", {a}, {call("c1")}}},
                    answer("end_turn", "done", {b})},
                   "assistant:done",
                   {b}});
  // Without this case an implementation that keeps the last thinking it saw would pass: the answer
  // has none, so the stored list must be empty and not {a}.
  cases.push_back({"a tool step's thinking is not the answer's",
                   {LlmStepOutcome{step::ToolCalls{usage(1, 1), "", {a}, {call("c1")}}},
                    answer("end_turn", "done", {})},
                   "assistant:done",
                   {}});
  // "max_tokens" means the answer was cut, so the driver asks again. The texts are joined by a
  // blank line and the blocks are put together in the order of the pieces.
  cases.push_back({"continued after the output limit",
                   {answer("max_tokens", "one", {a}), answer("end_turn", "two", {b})},
                   "assistant:one\n\ntwo",
                   {a, b}});
  // The loop variable is not const, because the steps are moved out of the case into the host.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<ScriptedHost>();
    host_->steps = {std::make_move_iterator(c.steps.begin()), std::make_move_iterator(c.steps.end())};
    auto result = run();
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
    EXPECT_EQ(host_->stored().back(), c.stored);
    ASSERT_FALSE(host_->assistant_blocks().empty());
    // The blocks belong to the last stored assistant message; the earlier tool step has its own.
    EXPECT_EQ(host_->assistant_blocks().back(), c.blocks);
  }
}

// --- tool result batches ---

TEST_F(ToolResultBatches, FailedThirdOfFiveToolWritesLeavesTwoStored) {
  tools::ToolResult with_note = tools::tool_result_ok("Note", "noted", json{});
  // The modifier belongs to c0, whose result does get stored. It is still held back, because this
  // batch stays incomplete.
  with_note.context_modifier_message =
      tools::ContextModifierMessage{"user", "remember this", std::string("c0")};
  add_tool("Note", with_note);
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(call("c" + std::to_string(i), "Note"));
  host_->steps = {tool_step(calls)};
  // Results are stored one call at a time and in order. The third, c2, is refused, so c0 and c1
  // are kept, c3 and c4 are not tried, and the turn ends in an error.
  host_->failures["persist_tool_messages"] = {3};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "tool result persistence stopped before the full batch was durable");
  EXPECT_EQ(host_->stored(),
            (std::vector<std::string>{"user:hello", "iteration:", "tool:c0:noted", "tool:c1:noted"}));
  // Modifiers wait for the whole batch. Storing them earlier would leave a user message between
  // the results of one round.
  EXPECT_FALSE(host_->called("persist_context_modifier_message"));
  EXPECT_TRUE(recorder_->all<events::event::TurnCompleted>().empty());
}

TEST_F(ToolResultBatches, ModifiersAreStoredAfterACompleteBatchAndReachTheModel) {
  tools::ToolResult with_note = tools::tool_result_ok("Note", "noted", json{});
  with_note.context_modifier_message =
      tools::ContextModifierMessage{"user", "remember this", std::string("c1")};
  add_tool("Note", with_note);
  host_->steps = {tool_step({call("c1", "Note"), call("c2")}), answer_step("fine")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(host_->stored(),
            (std::vector<std::string>{"user:hello", "iteration:", "tool:c1:noted", "tool:c2:file text",
                                      "modifier:remember this", "assistant:fine"}));
  const auto messages = host_->requests().at(1).messages;
  // The model gets the modifier as a user message marked as meta, with the id of its call, so it
  // can be told from something the user typed.
  EXPECT_EQ(messages.back(), json({{"content", "remember this"},
                                   {"isMeta", true},
                                   {"role", "user"},
                                   {"subtype", "meta"},
                                   {"tool_call_id", "c1"}}));
}

TEST_F(ToolResultBatches, UnknownToolGetsAnErrorResultAndTheTurnGoesOn) {
  // No tool of this name was added. The model gets an error result under the call's id and can
  // answer it in the next step, so the mistake does not end the turn.
  host_->steps = {tool_step({call("c1", "NoSuchTool")}), answer_step("recovered")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  ASSERT_EQ(host_->tool_messages().size(), 1u);
  EXPECT_EQ(host_->tool_messages()[0]["toolCallId"], "c1");
  EXPECT_EQ(host_->tool_messages()[0]["isError"], true);
  EXPECT_EQ(host_->stored().back(), "assistant:recovered");
}

TEST_F(ToolResultBatches, EmptyModifierIdStopsTheTurn) {
  tools::ToolResult with_note = tools::tool_result_ok("Note", "noted", json{});
  with_note.context_modifier_message = tools::ContextModifierMessage{"user", "m", std::nullopt};
  add_tool("Note", with_note);
  host_->steps = {tool_step({call("c1", "Note")})};
  // The store reports success but gives no id. As with the assistant message of a step, that does
  // not count as durable.
  host_->empty_ids["persist_context_modifier_message"] = {1};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(),
            "context modifier persistence stopped before the full batch was durable");
}

TEST_F(ToolResultBatches, CancelWhileAToolRunsStoresTheRoundAndEndsCancelled) {
  auto slow = add_tool("Slow", tools::tool_result_ok("Slow", "slow result", json{}));
  // The cancel comes from inside the running tool, so it is certain to fall within the round. The
  // tool still returns, and its result is kept.
  slow->on_call = [this] { cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled); };
  host_->history = {json{{"role", "assistant"},
                         {"content", ""},
                         {"toolCalls", json::array({{{"id", "open"}, {"name", "Bash"}}})}}};
  host_->steps = {tool_step({call("c1", "Slow")})};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "");
  EXPECT_EQ((*result)->outcome, events::TurnOutcome(events::turn_outcome::Cancelled{}));
  // Three kinds of entry follow in a fixed order: the result of the round, a synthetic result for
  // the call left open in the history, and the cancel mark as the last message.
  EXPECT_EQ(host_->stored(),
            (std::vector<std::string>{"user:hello", "iteration:", "tool:c1:slow result",
                                      "tool:open:Tool execution was interrupted by user cancellation.",
                                      "assistant:（已取消）"}));
  EXPECT_EQ(milestone_names().back(), "turn.cancelled");
  // No second step was asked for, so the cancel is noticed after the round and before the model is
  // called again.
  EXPECT_EQ(host_->requests().size(), 1u);
}

TEST_F(ToolResultBatches, CancelPathBatchFailureNamesItsLabel) {
  // The capture has to exist before run(), since it is read for a line written during the turn.
  tarvo::testing::ProcessLog log("app_lib::runtime::chat");
  auto slow = add_tool("Slow", tools::tool_result_ok("Slow", "slow result", json{}));
  slow->on_call = [this] { cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled); };
  host_->steps = {tool_step({call("c1", "Slow")})};
  host_->failures["persist_tool_messages"] = {1};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The label differs from the normal path's "tool result persistence", which tells from the error
  // text alone where the batch stopped. The log names the message by its index, counted from 0.
  EXPECT_EQ(result->error().message(),
            "cancelled tool-result persistence stopped before the full batch was durable");
  EXPECT_EQ(log.messages_with("Failed to persist tool message before cancel finalizer: index=0").size(), 1u);
}

TEST_F(ToolResultBatches, LaterRegistrationOutlivesTheOlderRound) {
  auto registry = std::make_shared<RunningToolCallRegistry>();
  driver_->running_tool_calls = registry;
  auto slow = add_tool("Slow", tools::tool_result_ok("Slow", "slow result", json{}));
  slow->on_call = [&] {
    // The registry is shared with the driver, so the test takes its mutex too before it reads or
    // changes an entry.
    std::lock_guard lock(registry->mutex);
    ASSERT_EQ(registry->entries.count(conv_), 1u);
    // One running call gives one flag in the list.
    EXPECT_EQ(registry->entries[conv_].follows_turn_cancel.size(), 1u);
    // Plays the part of a newer round that registers for the same conversation while this tool
    // still runs. The raised registration number is what sets the new entry apart from the old
    // one.
    registry->entries[conv_] = RunningToolCallRegistry::Entry{{true}, ++registry->registrations};
  };
  host_->steps = {tool_step({call("c1", "Slow")}), answer_step("done")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  // The older round's clean-up must not erase by conversation alone, or it would take away the
  // flags of calls that are still running.
  EXPECT_EQ(registry->entries.count(conv_), 1u) << "the newer entry stays";
}

TEST_F(ToolResultBatches, PartialBatchKeepsOnlyModifiersOfAppendedMessages) {
  using tools::ContextModifierMessage;
  // The three records cover a call that was appended, a call that was not, and no call id at all.
  const std::vector<ContextModifierMessage> records = {
      {"user", "a", std::string("c1")}, {"user", "b", std::string("c2")}, {"user", "c", std::nullopt}};
  const std::vector<json> appended = {json{{"toolCallId", "c1"}}};
  // For a complete batch all three are kept, the one without an id as well. For a partial one a
  // record needs an id that is among the appended messages, so "b" and "c" both fall away.
  EXPECT_EQ(select_context_modifiers_for_partial_batch(records, true, appended).size(), 3u);
  const auto partial = select_context_modifiers_for_partial_batch(records, false, appended);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].content, "a");
  std::vector<json> messages = {json{{"toolCallId", "c1"}, {"content", "long"}}, json{{"content", "x"}}};
  // The new text is found by the call id. A message without an id is left as it was.
  replace_tool_message_contents(messages, {{"c1", "<persisted-tool-result marker>"}});
  EXPECT_EQ(messages[0]["content"], "<persisted-tool-result marker>");
  EXPECT_EQ(messages[1]["content"], "x");
}

// --- synthetic results ---

TEST_F(SyntheticToolResults, ClosesEveryOpenCallOnce) {
  // The results name their call in two spellings, "tool_call_id" for a and "toolCallId" for c, and
  // both must count as answers. Call b appears twice and has none.
  std::vector<json> messages = {
      json{{"role", "assistant"},
           {"toolCalls", json::array({{{"id", "a"}, {"name", "Read"}}, {{"id", "b"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ok"}},
      json{{"role", "assistant"},
           {"toolCalls", json::array({{{"id", "b"}, {"name", "Write"}}, {{"id", "c"}, {"name", "Grep"}}})}},
      json{{"role", "tool"}, {"toolCallId", "c"}, {"content", "ok"}},
  };
  // One result is made for b although two messages hold the call. The name comes from the first of
  // them, which has no name, and not from the later "Write".
  const auto added = synthesize_missing_tool_results(messages, 0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]["toolCallId"], "b");
  EXPECT_EQ(added[0]["name"], "unknown_tool") << "the first sighting of the call decides";
  EXPECT_EQ(added[0]["isError"], true);
  EXPECT_EQ(added[0]["role"], "tool");
  // The id is "tool-", five characters, followed by a UUID, which is why the check below starts at
  // 5.
  const std::string id = added[0]["msgId"];
  EXPECT_EQ(id.rfind("tool-", 0), 0u);
  EXPECT_TRUE(Uuid::parse(id.substr(5)).has_value());
  // The new message is both returned, for the caller to store, and added to the list that the next
  // request is built from.
  EXPECT_EQ(messages.back(), added[0]);
}

TEST_F(SyntheticToolResults, TextFollowsTheCancellationByte) {
  // Bytes 0, 2, 3 and 7 share the general text, so a byte with no wording of its own still gives a
  // usable result.
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, "Tool execution was interrupted before completion."},
      {1, "Tool execution was interrupted by user cancellation."},
      {2, "Tool execution was interrupted before completion."},
      {3, "Tool execution was interrupted before completion."},
      {4, "Tool execution was cancelled because another tool call failed."},
      {5, "Tool execution was cancelled because the background run stopped."},
      {6, "Tool execution was cancelled because the session was cleaned up."},
      {7, "Tool execution was interrupted before completion."},
  };
  for (const auto& [byte, text] : cases)
    EXPECT_EQ(tool_cancellation_text(cancellation_reason_index(byte)), text);
}

TEST_F(SyntheticToolResults, CancelledBeforeTheFirstStepClosesHistoryCalls) {
  // The handle is cancelled before the turn starts. The user's message is stored even so, the open
  // call is closed with the text for this reason, and the model is never asked.
  cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::SessionCleanup);
  host_->history = {
      json{{"role", "assistant"}, {"content", ""}, {"toolCalls", json::array({{{"id", "h1"}}})}}};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->outcome, events::TurnOutcome(events::turn_outcome::Cancelled{}));
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_EQ(host_->stored(),
            (std::vector<std::string>{
                "user:hello", "tool:h1:Tool execution was cancelled because the session was cleaned up.",
                "assistant:（已取消）"}));
}

TEST_F(SyntheticToolResults, IncompleteSyntheticBatchFailsTheTurn) {
  cancellation::cancel_handle_with_reason(cancel_, cancellation::CancellationReason::UserCancelled);
  host_->history = {
      json{{"role", "assistant"}, {"content", ""}, {"toolCalls", json::array({{{"id", "h1"}}})}}};
  // Here the only tool message to store is the synthetic one for h1. When that fails the turn ends
  // in an error and not as cancelled, since the call in the history would stay open, and the label
  // names this third path.
  host_->failures["persist_tool_messages"] = {1};
  auto result = run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(),
            "synthetic cancelled tool-result persistence stopped before the full batch was durable");
}

}  // namespace
}  // namespace tarvo::runtime::chat::testing
