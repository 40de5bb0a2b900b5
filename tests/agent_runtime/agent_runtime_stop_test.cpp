/*
 * Parks questions and permission requests in a live session, stops one conversation, and reads the
 * receivers it kept to see what each waiter was told. The fixture owns a session and a run
 * registry. Its helpers use whichever session is current, so a test may swap in the session of a
 * whole agent runtime and go on with the same helpers. The stop runs inside a coroutine on the
 * runtime's executor, while the checks run on the test thread. Where conversation D stands beside
 * C, it shows that the stop keeps to its own conversation.
 */
#include "agent_runtime/agent_runtime_stop.h"

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/agent_runtime_session.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/team_registries.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/run_registry.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/session_runtime.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::agent_runtime {
namespace {

namespace rt = tarvo::runtime;

// A session's inputs with only its event bus and, when given, the agent services set.
ConversationSessionInputs session_inputs(rt::events::EventBus bus,
                                         std::shared_ptr<const rt::agent::AgentRuntimeServices> agents) {
  ConversationSessionInputs inputs;
  inputs.bus = std::move(bus);
  inputs.agent_services = std::move(agents);
  return inputs;
}

class RuntimeStop : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<async::Runtime>(test::checked_runtime_options());
    runtime_->start();
    session_ = std::make_shared<rt::session::SessionRuntime>();
    // The question store is set by hand, on the home folder of this test. The permission store is
    // used as the session's constructor left it.
    session_->interactions = std::make_shared<rt::run::InteractionControlPlane>(tarvo_home());
  }
  void TearDown() override { runtime_->stop(); }

  // The returned receiver plays the waiting turn. The caller keeps it to read the answer later, or
  // drops it to play a turn that has gone away.
  rt::run::InteractionAnswerReceiver ask(std::string id, std::string conversation) {
    rt::run::InteractionRequest request;
    request.interaction_id = std::move(id);
    request.conversation_id = std::move(conversation);
    request.kind = "askUserQuestion";
    auto rx = session_->interactions->register_pending_interaction(std::move(request));
    EXPECT_TRUE(rx) << rx.error().full_text();
    return std::move(*rx);
  }
  // Permission requests go to a store of their own, keyed by the tool call, which is why the stop
  // reports them in a separate count.
  rt::permissions::PermissionResolutionReceiver ask_permission(std::string call, std::string conversation) {
    rt::permissions::PendingPermissionRequest request;
    request.tool_call_id = std::move(call);
    request.conversation_id = std::move(conversation);
    request.tool_name = "Write";
    auto rx = session_->pending_permissions->insert_pending_permission_request(std::move(request));
    EXPECT_TRUE(rx) << rx.error().full_text();
    return std::move(*rx);
  }
  // Runs the stop on the executor and blocks until its counts are back, so whatever it does before
  // returning has happened when the checks begin.
  rt::session::SessionStopCounts stop(const std::string& conversation) {
    auto session = session_;
    auto runs = runs_;
    // The closure is a temporary that lives until block_on returns, so the captures its coroutine
    // reads stay valid for the whole call.
    return async::block_on(runtime_->executor(),
                           [session, runs, conversation]() -> async::Task<rt::session::SessionStopCounts> {
                             co_return stop_conversation_session(session, runs.get(), conversation);
                           }());
  }

  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<rt::session::SessionRuntime> session_;
  std::shared_ptr<rt::run::RuntimeRunRegistry> runs_ = std::make_shared<rt::run::RuntimeRunRegistry>();
};

TEST_F(RuntimeStop, AnswersEveryPendingQuestionOfTheConversationAsCancelled) {
  auto turn = rt::cancellation::new_cancellation_handle();
  // The handle is filed under the conversation's id. The test keeps its own copy, through which it
  // later reads the reason the stop recorded.
  session_->session_handles["C"] = turn;
  auto first = ask("q1", "C");
  auto second = ask("q2", "C");
  auto other = ask("q3", "D");
  auto permission = ask_permission("call-1", "C");

  const auto counts = stop("C");
  EXPECT_EQ(counts.interactions, 2u);
  EXPECT_EQ(counts.permissions, 1u);
  EXPECT_EQ(rt::cancellation::cancellation_reason(turn), rt::cancellation::CancellationReason::UserCancelled);

  // try_receive does not wait, so the answers must already have been delivered by the time stop()
  // returned.
  for (auto* rx : {&first, &second}) {
    auto answer = rx->try_receive();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<rt::run::interaction_answer::Cancel>(*answer));
    EXPECT_EQ(std::get<rt::run::interaction_answer::Cancel>(*answer).reason,
              "Interaction request cancelled because the session was stopped.");
  }
  auto denied = permission.try_receive();
  ASSERT_TRUE(denied);
  ASSERT_TRUE(std::holds_alternative<rt::permissions::resolution::Cancel>(*denied));
  EXPECT_EQ(std::get<rt::permissions::resolution::Cancel>(*denied).message,
            "Permission request cancelled because the session was stopped.");

  // D is checked from both ends: its waiter has received nothing, and its request is still
  // registered, so it can be answered later.
  EXPECT_FALSE(other.try_receive());
  EXPECT_TRUE(session_->interactions->has_pending_interaction("q3"));
  EXPECT_EQ(session_->interactions->count_conversation_interactions("C"), 0u);
}

// The first receiver dies with its block, leaving q1 registered with nobody to tell. It must still
// be removed and counted, so the total is 2: one abandoned request and one with a waiter.
TEST_F(RuntimeStop, InteractionsWhoseTurnIsGoneAreStillRemovedAndCounted) {
  { auto gone = ask("q1", "C"); }
  auto waiting = ask("q2", "C");
  EXPECT_EQ(cancel_interactions_for_session(*session_->interactions, "C", "stopped"), 2u);
  EXPECT_FALSE(session_->interactions->has_pending_interaction("q1"));
  auto answer = waiting.try_receive();
  ASSERT_TRUE(answer);
  // The reason passed by the caller reaches the waiter word for word.
  EXPECT_EQ(std::get<rt::run::interaction_answer::Cancel>(*answer).reason, "stopped");
}

// C has no handle, request or run here. The stop must cope with finding nothing, report zeros, and
// leave D's handle without a reason.
TEST_F(RuntimeStop, StoppingAnIdleConversationChangesNothing) {
  auto other_turn = rt::cancellation::new_cancellation_handle();
  session_->session_handles["D"] = other_turn;
  const auto counts = stop("C");
  EXPECT_EQ(counts.interactions, 0u);
  EXPECT_EQ(counts.permissions, 0u);
  EXPECT_FALSE(rt::cancellation::cancellation_reason(other_turn));
}

// The stop of an agent runtime works on the session every turn of the runtime runs on, and cancels the
// conversation's admitted run in the shared registry; its other runs and conversations stay untouched.
TEST_F(RuntimeStop, StoppingTheRuntimeStopsItsSessionAndItsConversationsStream) {
  AgentRuntime agent;
  agent.conversation_id = "C";
  agent.session = build_conversation_session(session_inputs(agent.event_bus, nullptr));
  agent.run_registry = runs_;
  // From here on ask() and ask_permission() register in the agent's own session. The swap has to
  // come before them, or the stop would look in a session that holds none of the requests.
  session_ = agent.session;
  session_->interactions = std::make_shared<rt::run::InteractionControlPlane>(tarvo_home());
  ASSERT_TRUE(rt::run::begin_conversation_run(*runs_, "C", "run-1"));
  ASSERT_TRUE(rt::run::begin_conversation_run(*runs_, "D", "run-2"));
  auto turn = rt::cancellation::new_cancellation_handle();
  session_->session_handles["C"] = turn;
  auto question = ask("q1", "C");
  auto permission = ask_permission("call-1", "C");

  async::block_on(runtime_->executor(), [&]() -> async::Task<void> {
    cancel_pending_requests_on_stop(agent);
    co_return;
  }());

  EXPECT_EQ(rt::cancellation::cancellation_reason(turn), rt::cancellation::CancellationReason::UserCancelled);
  EXPECT_TRUE(question.try_receive());
  EXPECT_TRUE(permission.try_receive());
  // The guard holds the registry's lock until the end of the test, so nothing after it may lock
  // the registry again.
  auto guard = rt::run::lock_run_registry(*runs_);
  ASSERT_EQ(guard->count("C"), 1u) << "the entry stays until the turn ends";
  EXPECT_TRUE(guard->at("C").cancel_requested());
  EXPECT_FALSE(guard->at("D").cancel_requested());
}

// With the agent services' team registries, the stop clears the conversation's team state in the
// background; the operation itself does not wait for it.
TEST_F(RuntimeStop, TeamStateOfTheConversationIsClearedInTheBackground) {
  auto agents = std::make_shared<rt::agent::AgentRuntimeServices>();
  agents->team_registry = std::make_shared<rt::agent::TeamRegistry>();
  AgentRuntime agent;
  agent.conversation_id = "C";
  agent.session = build_conversation_session(session_inputs(agent.event_bus, agents));
  // The session must share the very registry the test fills. With a copy, the wait below would
  // watch a registry that the stop never touches.
  ASSERT_EQ(agent.session->team_registries.teams, agents->team_registry);
  auto teams = agents->team_registry;
  async::block_on(runtime_->executor(), [teams]() -> async::Task<void> {
    co_await teams->set_active_team_name("C", "alpha");
    co_await teams->set_active_team_name("D", "beta");
  }());

  async::block_on(runtime_->executor(), [&]() -> async::Task<void> {
    cancel_pending_requests_on_stop(agent);
    co_return;
  }());

  // The clearing finishes some time after the stop has returned, so the state is polled instead of
  // read once.
  ASSERT_TRUE(test::wait_until([&] {
    return !async::block_on(runtime_->executor(), teams->get_active_team_name("C")).has_value();
  })) << "the conversation's active team was not cleared";
  // Read after C's team is gone, so a clearing that wiped the whole registry would show up here.
  EXPECT_EQ(async::block_on(runtime_->executor(), teams->get_active_team_name("D")), "beta");
}

}  // namespace
}  // namespace tarvo::agent_runtime
