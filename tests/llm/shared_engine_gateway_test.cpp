// Sequential model calls, each through a new client as the gateway entries make them, reuse one
// connection of the shared transfer engine.
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "llm/gateway.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;

class SharedEngine : public tarvo::llm_test::LlmGateway {};

TEST_F(SharedEngine, FiveSequentialGatewayCallsArriveOverOneConnection) {
  h_->cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn","usage":{"input":1,"output":1}})");
  const std::size_t before = h_->cloud().server().connections_accepted();
  std::optional<std::string> none;
  for (int i = 0; i < 5; ++i) {
    auto reply = h_->run(complete_message({ChatMessage::make("user", "call " + std::to_string(i))}, std::nullopt,
                                          h_->gateway(), settings_, none, none));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "ok");
  }
  EXPECT_EQ(h_->cloud().gateway_bodies().size(), 5u);
  EXPECT_EQ(h_->cloud().server().connections_accepted() - before, 1u)
      << "every model call opened its own connection";
}

}  // namespace
}  // namespace tarvo::llm_test
