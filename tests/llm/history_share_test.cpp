// The history of a model call is shared by reference, not copied: the request built around it, each attempt's
// copy of that request and the wire body all read the caller's one vector.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "llm/gateway.h"
#include "llm/providers/tarvo_gateway_v2_request.h"

namespace tarvo::llm {
namespace {

AnthropicMultimodalTurn one_image() {
  AnthropicMultimodalTurn turn;
  AnthropicImageBlock image;
  image.source = AnthropicBase64Source{"image/png", "iVBORw0KGgo="};
  turn.image_blocks.emplace_back(std::move(image));
  turn.image_count = 1;
  return turn;
}

History conversation() {
  std::vector<ChatMessage> messages = {ChatMessage::make("user", "看看这张图"),
                                       ChatMessage::make("assistant", "好的"),
                                       ChatMessage::make("user", "再说一次")};
  messages[1].thinking = "considering";
  return History(std::move(messages));
}

TEST(HistoryShare, RequestAndEveryAttemptReadTheCallersVector) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::optional<std::string> leading;
    bool images;
  };
  const Case cases[] = {
      {"plain", std::nullopt, std::nullopt, false},
      {"system prompt", "be brief", std::nullopt, false},
      {"system and leading text", "be brief", "context first", false},
      {"leading text and images", std::nullopt, "context first", true},
      {"everything", "be brief", "context first", true},
  };
  storage::AppSettings settings;
  const auto config = resolve_provider_config(TaskKind::General, settings);
  for (const auto& c : cases) {
    const History caller = conversation();
    const auto before = caller.to_vector();

    History messages = caller;
    if (c.images) attach_multimodal_turn(messages, one_image());
    const ModelRequest request = build_model_request(messages, config, true, c.system, c.leading, std::nullopt,
                                                     64, settings, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt);
    // Each retry or provider attempt takes its own copy of the request; none of them copies the history.
    const ModelRequest first_attempt = request;
    const ModelRequest second_attempt = request;
    EXPECT_EQ(request.messages.shared().get(), caller.shared().get()) << c.name;
    EXPECT_EQ(first_attempt.messages.shared().get(), caller.shared().get()) << c.name;
    EXPECT_EQ(second_attempt.messages.shared().get(), caller.shared().get()) << c.name;
    EXPECT_EQ(caller.to_vector(), before) << c.name << ": the caller's history is never written";
    EXPECT_EQ(request.messages.size(), before.size() + (c.system ? 1u : 0u) + (c.leading ? 1u : 0u)) << c.name;
    EXPECT_EQ(request.messages.back().multimodal_turn.has_value(), c.images) << c.name;

    // The body read from the shared history is byte for byte the body of a flat copy of the same messages.
    ModelRequest flat = request;
    flat.messages = History(request.messages.to_vector());
    EXPECT_NE(flat.messages.shared().get(), caller.shared().get());
    EXPECT_EQ(providers::v2_request_body_text(providers::build_v2_request(first_attempt, "chat", true, true)),
              providers::v2_request_body_text(providers::build_v2_request(flat, "chat", true, true)))
        << c.name;
  }
}

TEST(HistoryShare, AppendingClonesOnlyWhileAnotherReaderHoldsTheVector) {
  History step = conversation();
  const auto* alone = step.shared().get();
  step.push_back(ChatMessage::make("user", "one more"));
  EXPECT_EQ(step.shared().get(), alone) << "a history nobody else reads grows in place";

  const History in_flight = step;  // an attempt still reading the step's history
  step.push_back(ChatMessage::make("user", "a reminder"));
  EXPECT_NE(step.shared().get(), in_flight.shared().get());
  ASSERT_EQ(in_flight.size(), 4u);
  EXPECT_EQ(in_flight.back().content, "one more") << "the attempt's history is left as it was sent";
  ASSERT_EQ(step.size(), 5u);
  EXPECT_EQ(step.back().content, "a reminder");

  // Messages placed around the shared vector keep their places when the history grows.
  History built = in_flight;
  built.insert(0, ChatMessage::make("system", "S"));
  built.insert(built.size(), ChatMessage::make("user", "tail"));
  built.push_back(ChatMessage::make("user", "after tail"));
  std::vector<std::string> got;
  for (const auto& m : built) got.push_back(m.content);
  EXPECT_EQ(got, (std::vector<std::string>{"S", "看看这张图", "好的", "再说一次", "one more", "tail", "after tail"}));
  EXPECT_EQ(in_flight.size(), 4u);
}

}  // namespace
}  // namespace tarvo::llm
