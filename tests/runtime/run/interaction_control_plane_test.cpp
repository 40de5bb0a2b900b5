/*
 * Drives an interaction control plane through registering, resolving and cancelling the questions
 * a run waits on. Registering gives the caller a receiver; resolving the id or cancelling its
 * conversation takes the entry out and sends the answer to that receiver, where try_receive picks
 * it up. The fixture points the plane at a temporary home, and the tests read back the metrics
 * file written there. The last test builds a plane without a home and reads the environment's data
 * home instead.
 */
#include "runtime/run/interaction_control_plane.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/oneshot.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

// Derives the other ids from the two arguments, so request("q1", "c1") carries run-c1 and call-q1.
// Equal arguments give equal requests, which lets a test compare a listed entry with a freshly
// built one.
run::InteractionRequest request(std::string id, std::string conv) {
  return {id, conv, "run-" + conv, "call-" + id, "AskUserQuestion", "askUserQuestion", {{"q", id}}};
}

class InteractionControlPlane : public ::testing::Test {
 protected:
  // Reads the whole file again on each call, one JSON object per line in the order written. A file
  // that does not exist gives an empty list, while a malformed line makes parse throw and fails
  // the test.
  std::vector<nlohmann::json> metrics() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(home_.path() / "logs" / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Must stay declared before plane_: members are initialised in declaration order, and the
  // plane's initialiser takes its path from here.
  tarvo::testing::TempDir home_;
  runtime::run::InteractionControlPlane plane_{home_.path()};
};

TEST_F(InteractionControlPlane, DuplicateRegistrationFailsAndTheFirstWaiterStillGetsTheAnswer) {
  auto first = plane_.register_pending_interaction(request("q1", "c1"));
  ASSERT_TRUE(first);
  // Ids are unique across conversations, so the same id is refused even though this request names
  // c2.
  auto again = plane_.register_pending_interaction(request("q1", "c2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "pending interaction already exists for id: q1");
  EXPECT_EQ(plane_.get_pending_interaction("q1")->conversation_id, "c1") << "the first entry is untouched";

  ASSERT_TRUE(plane_.resolve_pending_interaction("q1", run::interaction_answer::Submit{{{"choice", 2}}}));
  auto got = first->try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<run::interaction_answer::Submit>(*got).value, (nlohmann::json{{"choice", 2}}));

  // The first resolve removed the entry, so a second answer finds nothing, and the error differs
  // from the one for a dropped receiver.
  auto twice = plane_.resolve_pending_interaction("q1", run::interaction_answer::Submit{});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "pending interaction not found: q1");
}

TEST_F(InteractionControlPlane, ResolvingAfterTheTurnEndedReportsTheDroppedReceiverAndStaysRemoved) {
  {
    // The receiver dies with this block while the entry stays registered, as when a turn ends
    // before its question is answered.
    auto rx = plane_.register_pending_interaction(request("q1", "c1"));
    ASSERT_TRUE(rx);
  }
  auto resolved = plane_.resolve_pending_interaction("q1", run::interaction_answer::Cancel{"no"});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "receiver dropped for interaction: q1");
  EXPECT_FALSE(plane_.has_pending_interaction("q1"));
  EXPECT_TRUE(plane_.list_conversation_interactions("c1").empty());
  auto lines = metrics();
  // One line comes from the registration and one from the resolution, which is recorded even
  // though nobody received the answer.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"], "interaction.resolve.completed");
}

TEST_F(InteractionControlPlane, ConversationCancelAnswersOnlyThatConversationAndCountsLiveWaiters) {
  auto a = plane_.register_pending_interaction(request("a", "c1"));
  auto b = plane_.register_pending_interaction(request("b", "c1"));
  auto gone = plane_.register_pending_interaction(request("gone", "c1"));
  auto other = plane_.register_pending_interaction(request("o", "c2"));
  ASSERT_TRUE(a && b && gone && other);
  { auto dropped = std::move(*gone); }
  // An entry whose receiver is gone still counts as pending until something removes it, hence
  // three here but only two from the cancel below, which counts the answers delivered.
  EXPECT_EQ(plane_.count_conversation_interactions("c1"), 3u);

  EXPECT_EQ(plane_.cancel_conversation_interactions("c1", run::kSessionStoppedInteractionMessage), 2u);

  for (auto* rx : {&*a, &*b}) {
    auto got = rx->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<run::interaction_answer::Cancel>(*got).reason, run::kSessionStoppedInteractionMessage);
  }
  EXPECT_EQ(plane_.count_conversation_interactions("c1"), 0u);
  EXPECT_EQ(plane_.count_conversation_interactions("c2"), 1u);
  ASSERT_EQ(plane_.list_conversation_interactions("c2").size(), 1u);
  EXPECT_EQ(plane_.list_conversation_interactions("c2")[0], request("o", "c2"));
}

TEST_F(InteractionControlPlane, MetricsRecordTheRequiredAndTheResolutionWithAllFourIds) {
  struct Case {
    const char* id;
    bool submit;
    const char* resolution;
  };
  // The resolution text follows from the kind of answer, not from the id or the value submitted.
  const Case cases[] = {{"s", true, "submit"}, {"c", false, "cancel"}};
  for (const auto& c : cases) {
    auto rx = plane_.register_pending_interaction(request(c.id, "conv"));
    ASSERT_TRUE(rx);
    run::InteractionAnswer answer = c.submit ? run::InteractionAnswer{run::interaction_answer::Submit{1}}
                                        : run::InteractionAnswer{run::interaction_answer::Cancel{"x"}};
    ASSERT_TRUE(plane_.resolve_pending_interaction(c.id, answer));
  }
  // The third interaction is ended through its conversation rather than by id, and must leave the
  // same kind of record as a direct cancel.
  auto stop = plane_.register_pending_interaction(request("w", "conv"));
  ASSERT_TRUE(stop);
  EXPECT_EQ(plane_.cancel_conversation_interactions("conv", "stopped"), 1u);

  auto lines = metrics();
  ASSERT_EQ(lines.size(), 6u);
  const char* ids[] = {"s", "c", "w"};
  const char* resolutions[] = {"submit", "cancel", "cancel"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(ids[i]);
    const auto& required = lines[2 * i];
    const auto& resolved = lines[2 * i + 1];
    EXPECT_EQ(required["event"], "interaction.required.received");
    EXPECT_EQ(required["payload"], (nlohmann::json{{"toolName", "AskUserQuestion"}}));
    EXPECT_EQ(resolved["event"], "interaction.resolve.completed");
    EXPECT_EQ(resolved["payload"],
              (nlohmann::json{{"toolName", "AskUserQuestion"}, {"resolution", resolutions[i]}}));
    for (const auto* line : {&required, &resolved}) {
      EXPECT_EQ((*line)["conversationId"], "conv");
      EXPECT_EQ((*line)["runId"], "run-conv");
      EXPECT_EQ((*line)["toolCallId"], std::string("call-") + ids[i]);
      EXPECT_EQ((*line)["interactionId"], ids[i]);
    }
  }
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

TEST_F(InteractionControlPlane, ConversationCancelIsRecordedInTheDataHomesMetrics) {
  runtime::run::InteractionControlPlane plane;  // no home given: the data home of the environment
  auto rx = plane.register_pending_interaction(
      run::InteractionRequest{"q", "conv", "run", "call", "AskUserQuestion", "askUserQuestion", {}});
  ASSERT_TRUE(rx);
  EXPECT_EQ(plane.cancel_conversation_interactions("conv", run::kSessionStoppedInteractionMessage), 1u);

  // The fixture's own plane_ writes under home_, so it adds nothing to this file; the exact count
  // below needs this test's plane to be the only one that has written here.
  std::ifstream in(tarvo::testing::program_test_home().tarvo_home() / "logs" / "metrics.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "interaction.required.received");
  EXPECT_EQ(lines[1]["event"], "interaction.resolve.completed");
  EXPECT_EQ(lines[1]["payload"]["resolution"], "cancel");
}

}  // namespace
}  // namespace tarvo::runtime
