#pragma once
// The live sessions of the conversations, as the built agent runtimes hold them. Readers take the table's
// lock, look up or walk it, take their own reference to the session they need and release the lock before
// they resolve anything.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"

namespace tarvo::runtime {
namespace session { struct SessionRuntime; }
}

namespace tarvo::web_api {

struct WebApiState;

// The session of the conversation (exact id), or none.
async::Task<std::shared_ptr<runtime::session::SessionRuntime>> live_session(std::shared_ptr<WebApiState> state,
                                                                   std::string conversation_id);

// Stops the conversation: its session's pending permission requests and interactions are cancelled with
// the session-stopped texts, its turn is cancelled, and its streaming task through the run registry.
async::Task<void> stop_conversation(std::shared_ptr<WebApiState> state, std::string conversation_id);

}  // namespace tarvo::web_api
