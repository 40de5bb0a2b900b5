// The one run entry: a browser's message, a schedule's firing and an employee's turn enter it alike and
// each is awaited to its typed outcome, with the real turn on the loopback gateway; an IM channel's turn
// is admitted and awaited like a queued one.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "end_to_end_fixture.h"
#include "runs_fixture.h"
#include "support/wait.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/run_start.h"

namespace tarvo::web_api::runs_test {
namespace {

// Some cases sign in on the loopback cloud, which sets environment variables: a home of their own each.
class RunEntry : public tarvo::testing::FreshHomeTest {};

// The request of a source for `conversation_id`; an employee's is made on the runtime of its conversation,
// as its dispatch makes it.
async::Task<ApiResult<RunRequest>> source_request(std::shared_ptr<WebApiState> state, RunSource source,
                                                  std::string conversation_id, std::string text) {
  if (source == RunSource::Browser) {
    RunBody body;
    body.conversation_id = conversation_id;
    body.request.content = text;
    co_return RunRequest::browser(std::move(body));
  }
  if (source == RunSource::Schedule) co_return RunRequest::schedule(conversation_id, text);
  auto resolve = [state, conversation_id] { return resolve_conversation_workspace(*state, conversation_id); };
  auto workspace = co_await async::run_blocking(std::move(resolve));
  if (!workspace) co_return tl::unexpected(unprocessable_error(workspace.error().message()));
  if (!*workspace) co_return tl::unexpected(workspace->error());
  auto agent = co_await agent_runtime_services(state, conversation_id, **workspace, false);
  if (!agent) co_return tl::unexpected(agent.error());
  agent_runtime::ChatTurnRequest turn;
  turn.message = text;
  co_return RunRequest::employee(std::move(*agent), std::move(turn), "emp-1");
}

struct Entered {
  std::string run_id;
  RunOutcome outcome;
};

// Entered and awaited to its end; a refusal is the failure with its text.
async::Task<Entered> enter_and_await(std::shared_ptr<WebApiState> state, RunSource source, std::string conversation_id,
                                     std::string text) {
  auto request = co_await source_request(state, source, conversation_id, text);
  if (!request) co_return Entered{"", RunOutcome{run_outcome::Failure{request.error().message}}};
  auto run = co_await enter_run(state, std::move(*request));
  if (!run) co_return Entered{"", RunOutcome{run_outcome::Failure{run.error().message}}};
  std::string run_id = run->run_id;
  RunOutcome outcome = co_await await_run_end(std::move(*run));
  co_return Entered{std::move(run_id), std::move(outcome)};
}

struct NamedSource {
  const char* what;
  RunSource source;
};
const NamedSource kWaitingSources[] = {
    {"browser", RunSource::Browser}, {"schedule", RunSource::Schedule}, {"employee", RunSource::Employee}};

TEST_F(RunEntry, EverySourceIsAwaitedToTheAnswerOfItsRealTurn) {
  EndToEnd e(root());
  auto store = e.sign_in();
  ASSERT_TRUE(store);
  for (const auto& s : kWaitingSources) {
    SCOPED_TRACE(s.what);
    const std::string conversation = std::string("entry-") + s.what;
    ASSERT_TRUE(EndToEnd::write_conversation(*store, conversation));

    Entered ended = e.server_->run(enter_and_await(e.api_, s.source, conversation, "hello"));
    ASSERT_FALSE(ended.outcome.failure_text()) << *ended.outcome.failure_text();
    EXPECT_TRUE(std::holds_alternative<run_outcome::Answer>(ended.outcome.end));
    const agent_runtime::HeadlessTurnResult* answer = ended.outcome.answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->is_error);
    // The gateway's two streamed pieces, and the turn's own completion.
    EXPECT_EQ(answer->result, "Hello world");
    EXPECT_EQ(answer->run_id, ended.run_id);
    EXPECT_EQ(answer->session_id, conversation);
    ASSERT_TRUE(answer->completion);
    EXPECT_TRUE(std::holds_alternative<runtime::events::turn_outcome::Success>(*answer->completion));
    EXPECT_FALSE(answer->stream_error);
    // The run book settled it like any other run before its end was told.
    auto record = nlohmann::json::parse(e.server_->get("/api/v1/runs/" + ended.run_id).body);
    EXPECT_EQ(record.value("status", ""), "succeeded") << record.dump();
  }
}

TEST_F(RunEntry, AStoppedTurnIsAwaitedAsAnInterruption) {
  EndToEnd e(root());
  auto store = e.sign_in();
  ASSERT_TRUE(store);
  ASSERT_TRUE(EndToEnd::write_conversation(*store, "entry-stop"));
  // The model streams a piece, then keeps the stream open.
  tarvo::test::GatewayScript hangs;
  hangs.streamed_only = true;
  hangs.events = {tarvo::test::GatewayEvent{"content.delta", R"({"delta":"Hel"})"}};
  hangs.stall_after_events = true;
  e.cloud_->queue_gateway_script(std::move(hangs));

  std::optional<Entered> ended;
  std::thread waiting([&] { ended = e.server_->run(enter_and_await(e.api_, RunSource::Schedule, "entry-stop", "hello")); });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !e.cloud_->gateway_requests().empty(); })) << "no model call";
  auto stopped = e.post("/api/v1/conversations/entry-stop/runs/cancel-current", "");
  EXPECT_EQ(stopped.head.status, 200) << stopped.body;
  waiting.join();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->outcome.failure_text()) << *ended->outcome.failure_text();
  EXPECT_TRUE(std::holds_alternative<run_outcome::Interruption>(ended->outcome.end));
  const agent_runtime::HeadlessTurnResult* answer = ended->outcome.answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->completion);
  EXPECT_TRUE(std::holds_alternative<runtime::events::turn_outcome::Cancelled>(*answer->completion));
}

TEST_F(RunEntry, AFailedTurnIsAwaitedAsItsErrorTextFromEverySource) {
  for (const auto& s : kWaitingSources) {
    SCOPED_TRACE(s.what);
    RunsHarness h;
    h.make_conversation("c1");
    {
      std::lock_guard lock(h.turns().mutex);
      h.turns().failures["c1"] = "模型不可用";
    }
    Entered ended = h.server().run(enter_and_await(h.api(), s.source, "c1", "hello"));
    ASSERT_TRUE(ended.outcome.failure_text());
    EXPECT_EQ(*ended.outcome.failure_text(), "模型不可用");
    EXPECT_TRUE(ended.outcome.failed());
    EXPECT_TRUE(h.wait_status(ended.run_id, "failed"));
  }
}

TEST_F(RunEntry, AnImTurnIsAdmittedStartedAndAwaitedLikeAQueuedOne) {
  RunsHarness h;
  h.make_conversation("c1");
  runtime::pending::PendingChatRequest bound = runtime::pending::new_pending_chat_request("c1", "from the chat", {});
  runtime::events::output_binding::Im binding;
  binding.target = runtime::events::ImReplyTarget{"c1", "chat-9"};
  bound.output_binding = binding;
  const std::string run_id = bound.message_id;
  auto run = h.server().run(enter_run(h.api(), RunRequest::im(bound)));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->run_id, run_id);
  EXPECT_FALSE(run->queued);
  RunOutcome outcome = h.server().run(await_run_end(std::move(*run)));
  ASSERT_FALSE(outcome.failure_text()) << *outcome.failure_text();
  ASSERT_EQ(h.turns().count(), 1u);
  EXPECT_EQ(h.turns().requests().at(0).output_binding, runtime::events::OutputBinding(binding));
  EXPECT_TRUE(h.wait_status(run_id, "succeeded"));
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
