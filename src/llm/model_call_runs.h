#pragma once
// The runs that model calls belong to, as the gateway sees them. The run registry is the runtime's and
// sits above the gateway: it plugs in through this interface, so that stopping a conversation's run stops
// the model call in progress.
#include <string>

#include "common/async/cancel_signal.h"
#include "common/result.h"

namespace tarvo::llm {

class ModelCallRuns {
 public:
  virtual ~ModelCallRuns() = default;
  // Notes the call's task id and start time on the conversation's run, registering a "legacy-<id>" run when
  // the conversation has none, and gives the receiver of the run's cancellation signal. A run already
  // cancelled refuses with "Conversation cancelled before stream started".
  virtual Result<async::CancelSignalReceiver> link_model_call(const std::string& conversation_id,
                                                              const std::string& task_id) = 0;
};

}  // namespace tarvo::llm
