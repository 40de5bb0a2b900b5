#include "cli/agent_runtime_stop.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run_registry.h"
#include "runtime/session/interaction_control_plane.h"
#include "runtime/session/session_runtime.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::cli {
namespace {

namespace rt = tarvo::runtime;

class RuntimeStop : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<async::Runtime>(test::checked_runtime_options());
    runtime_->start();
    session_ = std::make_shared<rt::SessionRuntime>();
    session_->interactions = std::make_shared<rt::InteractionControlPlane>(tarvo_home());
  }
  void TearDown() override { runtime_->stop(); }

  rt::InteractionAnswerReceiver ask(std::string id, std::string conversation) {
    rt::InteractionRequest request;
    request.interaction_id = std::move(id);
    request.conversation_id = std::move(conversation);
    request.kind = "askUserQuestion";
    auto rx = session_->interactions->register_pending_interaction(std::move(request));
    EXPECT_TRUE(rx) << rx.error().full_text();
    return std::move(*rx);
  }
  rt::permissions::PermissionResolutionReceiver ask_permission(std::string call, std::string conversation) {
    rt::permissions::PendingPermissionRequest request;
    request.tool_call_id = std::move(call);
    request.conversation_id = std::move(conversation);
    request.tool_name = "Write";
    auto rx = session_->pending_permissions->insert_pending_permission_request(std::move(request));
    EXPECT_TRUE(rx) << rx.error().full_text();
    return std::move(*rx);
  }
  rt::SessionStopCounts stop(const std::string& conversation) {
    auto session = session_;
    auto runs = runs_;
    return async::block_on(runtime_->executor(),
                           [session, runs, conversation]() -> async::Task<rt::SessionStopCounts> {
                             co_return stop_conversation_session(session, runs.get(), conversation);
                           }());
  }

  std::unique_ptr<async::Runtime> runtime_;
  std::shared_ptr<rt::SessionRuntime> session_;
  std::shared_ptr<rt::RuntimeRunRegistry> runs_ = std::make_shared<rt::RuntimeRunRegistry>();
};

TEST_F(RuntimeStop, AnswersEveryPendingQuestionOfTheConversationAsCancelled) {
  auto turn = rt::new_cancellation_handle();
  session_->session_handles["C"] = turn;
  auto first = ask("q1", "C");
  auto second = ask("q2", "C");
  auto other = ask("q3", "D");
  auto permission = ask_permission("call-1", "C");

  const auto counts = stop("C");
  EXPECT_EQ(counts.interactions, 2u);
  EXPECT_EQ(counts.permissions, 1u);
  EXPECT_EQ(rt::cancellation_reason(turn), rt::CancellationReason::UserCancelled);

  for (auto* rx : {&first, &second}) {
    auto answer = rx->try_receive();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<rt::interaction_answer::Cancel>(*answer));
    EXPECT_EQ(std::get<rt::interaction_answer::Cancel>(*answer).reason,
              "Interaction request cancelled because the session was stopped.");
  }
  auto denied = permission.try_receive();
  ASSERT_TRUE(denied);
  ASSERT_TRUE(std::holds_alternative<rt::permissions::resolution::Cancel>(*denied));
  EXPECT_EQ(std::get<rt::permissions::resolution::Cancel>(*denied).message,
            "Permission request cancelled because the session was stopped.");

  EXPECT_FALSE(other.try_receive());
  EXPECT_TRUE(session_->interactions->has_pending_interaction("q3"));
  EXPECT_EQ(session_->interactions->count_conversation_interactions("C"), 0u);
}

TEST_F(RuntimeStop, InteractionsWhoseTurnIsGoneAreStillRemovedAndCounted) {
  { auto gone = ask("q1", "C"); }
  auto waiting = ask("q2", "C");
  EXPECT_EQ(cancel_interactions_for_session(*session_->interactions, "C", "stopped"), 2u);
  EXPECT_FALSE(session_->interactions->has_pending_interaction("q1"));
  auto answer = waiting.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<rt::interaction_answer::Cancel>(*answer).reason, "stopped");
}

TEST_F(RuntimeStop, StoppingAnIdleConversationChangesNothing) {
  auto other_turn = rt::new_cancellation_handle();
  session_->session_handles["D"] = other_turn;
  const auto counts = stop("C");
  EXPECT_EQ(counts.interactions, 0u);
  EXPECT_EQ(counts.permissions, 0u);
  EXPECT_FALSE(rt::cancellation_reason(other_turn));
}

}  // namespace
}  // namespace tarvo::cli
