// A turn's tools go to the cloud under the keys its model calls use (those of the account the conversation
// belongs to), not under a login of their own that follows whoever is signed in now.
#include "agent_runtime/conversation_tool_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/async/task.h"
#include "llm/gateway.h"
#include "server/turn_host/chat_runtime.h"

namespace tarvo::agent_runtime {
namespace {

class NamedKeys final : public llm::SessionKeySource {
 public:
  async::Task<Result<std::string>> get_session_key() override { co_return std::string("sk-owner"); }
  async::Task<void> invalidate_session_key() override { co_return; }
  bool is_session_key_refusal(const Error&) const override { return false; }
  std::string failure_text(const Error& error) const override { return error.message(); }
};

TEST(SideCallsOwnAccount, TheTurnsToolsHoldTheKeysOfItsModelCalls) {
  auto keys = std::make_shared<NamedKeys>();
  auto gateway = std::make_shared<llm::LlmGateway>();
  gateway->auth = keys;
  auto chat = std::make_shared<server::turn_host::ChatRuntime>();
  chat->gateway = gateway;
  ConversationToolInputs inputs;
  inputs.chat_runtime = chat;
  inputs.conversation_id = "conv-a";
  EXPECT_EQ(conversation_tool_build(inputs).cloud, keys);

  // Without keys anywhere the tools have none either (their cloud calls are not offered).
  chat->gateway = std::make_shared<llm::LlmGateway>();
  EXPECT_EQ(conversation_tool_build(inputs).cloud, nullptr);
}

}  // namespace
}  // namespace tarvo::agent_runtime
