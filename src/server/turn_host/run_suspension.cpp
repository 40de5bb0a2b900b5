#include "server/turn_host/run_suspension.h"

#include "llm/gateway.h"
#include "runtime/run/run_registry.h"

namespace tarvo::server {

namespace {
const runtime::RunEntry* entry_with_run(const runtime::RunMap& runs, const std::string& conversation_id,
                                        const std::string& run_id) {
  auto it = runs.find(conversation_id);
  if (it == runs.end() || it->second.run_id != run_id) return nullptr;
  return &it->second;
}
}  // namespace

runtime::RuntimeRunRegistry* RunSuspension::registry() const {
  if (!gateway_) return nullptr;
  return dynamic_cast<runtime::RuntimeRunRegistry*>(gateway_->run_registry.get());
}

Status RunSuspension::suspend_active_run(const std::string& conversation_id, const std::string& run_id,
                                         const std::string& reason) const {
  auto* reg = registry();
  if (!reg) return fail(kSuspendChangedText);
  auto guard = runtime::lock_run_registry(*reg);
  runtime::RunMap& runs = *guard;
  if (!entry_with_run(runs, conversation_id, run_id)) return fail(kSuspendChangedText);
  auto& entry = runs.find(conversation_id)->second;
  entry.state = runtime::RunState::SuspendedForHuman;
  entry.suspension_reason = reason;
  return {};
}

Status RunSuspension::resume_suspended_run(const std::shared_ptr<std::atomic<bool>>& stop,
                                           const std::string& conversation_id, const std::string& run_id) const {
  if (stop && stop->load()) return {};
  auto* reg = registry();
  if (!reg) return fail(kResumeChangedText);
  auto guard = runtime::lock_run_registry(*reg);
  runtime::RunMap& runs = *guard;
  if (!entry_with_run(runs, conversation_id, run_id)) return fail(kResumeChangedText);
  auto& entry = runs.find(conversation_id)->second;
  if (entry.state != runtime::RunState::SuspendedForHuman) return fail(kNotSuspendedText);
  entry.state = runtime::RunState::Active;
  entry.suspension_reason.reset();
  return {};
}

}  // namespace tarvo::server
