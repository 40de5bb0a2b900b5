#include "runtime/chat/chat_turn_driver.h"

namespace tarvo::runtime::chat {

async::Task<Result<TurnReport>> run_chat_turn(std::shared_ptr<RuntimeChatTurnDriver> driver,
                                              std::shared_ptr<ChatRuntimeHost> host, TurnRequest request) {
  (void)driver;
  (void)host;
  (void)request;
  co_return fail("chat turn driver not built yet");
}

}  // namespace tarvo::runtime::chat
