#pragma once
// The turn driver's run-slot control over the gateway's run registry: a turn that waits for the user is
// marked suspended (it stops counting against the limit of concurrent runs) and active again once answered.
#include <memory>
#include <string>

#include "runtime/chat/chat_turn_host.h"
#include "server/turn_host/run_suspension.h"

namespace tarvo::server::turn_host {

inline constexpr const char* kHumanInteractionSuspensionReason = "human_interaction";

class TurnRunSuspension final : public runtime::chat::RunSuspensionControl {
 public:
  explicit TurnRunSuspension(std::shared_ptr<const RunSuspension> suspension)
      : suspension_(std::move(suspension)) {}

  async::Task<runtime::chat::HostResult<void>> suspend_active_run(std::string conversation_id,
                                                                  std::string run_id) override;
  // A cancelled turn is left alone: it is ending anyway.
  async::Task<runtime::chat::HostResult<void>> resume_suspended_run(
      std::string conversation_id, std::string run_id, runtime::cancellation::CancellationHandle cancel) override;

 private:
  std::shared_ptr<const RunSuspension> suspension_;
};

}  // namespace tarvo::server::turn_host
