#pragma once
// Lets a turn that waits for the user give up its active run slot and take it back when the answer comes.
// Both operations check the run id and change the state under one hold of the registry lock, so a run
// that ended or was replaced in the meantime is never touched in its place. They never wait, so they are
// plain calls that any task may make.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::llm {
struct LlmGateway;
}
namespace tarvo::runtime {
namespace run { class RuntimeRunRegistry; }
}

namespace tarvo::server::turn_host {

inline constexpr const char* kSuspendChangedText = "Active run changed before it could be suspended.";
inline constexpr const char* kResumeChangedText = "Suspended run changed before it could be resumed.";
inline constexpr const char* kNotSuspendedText = "Run is not suspended for human interaction.";

class RunSuspension {
 public:
  explicit RunSuspension(std::shared_ptr<const llm::LlmGateway> gateway) : gateway_(std::move(gateway)) {}

  Status suspend_active_run(const std::string& conversation_id, const std::string& run_id,
                            const std::string& reason) const;
  // A set stop flag is a success that leaves the registry alone (the turn is ending anyway).
  Status resume_suspended_run(const std::shared_ptr<std::atomic<bool>>& stop, const std::string& conversation_id,
                              const std::string& run_id) const;

 private:
  runtime::run::RuntimeRunRegistry* registry() const;
  std::shared_ptr<const llm::LlmGateway> gateway_;
};

}  // namespace tarvo::server::turn_host
