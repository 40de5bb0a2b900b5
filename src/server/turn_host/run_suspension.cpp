/*
 * Moves a conversation's run entry between the active and the suspended state. Both operations go
 * through one helper that finds the entry by conversation, compares its run id and applies the
 * change, so they differ in the change and the failure text. Resume accepts only an entry in the
 * state that suspend sets.
 */
#include "server/turn_host/run_suspension.h"

#include "llm/gateway.h"
#include "runtime/run/run_registry.h"

namespace tarvo::server::turn_host {

namespace {

// Changes the entry of the conversation's run `run_id` under the registry's lock; fails with `changed_text`
// when there is no registry or the conversation runs another run (or none).
template <class Change>
Status change_run_entry(runtime::run::RuntimeRunRegistry* registry, const std::string& conversation_id,
                        const std::string& run_id, const char* changed_text, Change change) {
  if (!registry) return fail(changed_text);
  // The guard lives until the function returns, so `change` also runs under the lock and works on
  // the very entry whose id was compared.
  auto guard = runtime::run::lock_run_registry(*registry);
  runtime::run::RunMap& runs = *guard;
  auto it = runs.find(conversation_id);
  if (it == runs.end() || it->second.run_id != run_id) return fail(changed_text);
  return change(it->second);
}

}  // namespace

// Null without a gateway, and also when its registry is absent or of another type, since
// dynamic_cast gives null for both; change_run_entry turns that into a failure.
runtime::run::RuntimeRunRegistry* RunSuspension::registry() const {
  if (!gateway_) return nullptr;
  return dynamic_cast<runtime::run::RuntimeRunRegistry*>(gateway_->run_registry.get());
}

Status RunSuspension::suspend_active_run(const std::string& conversation_id, const std::string& run_id,
                                         const std::string& reason) const {
  return change_run_entry(registry(), conversation_id, run_id, kSuspendChangedText,
                          [&](runtime::run::RunEntry& entry) -> Status {
                            // The old state is not tested: suspending the same run again succeeds
                            // and replaces the reason.
                            entry.state = runtime::run::RunState::SuspendedForHuman;
                            entry.suspension_reason = reason;
                            return {};
                          });
}

Status RunSuspension::resume_suspended_run(const std::shared_ptr<std::atomic<bool>>& stop,
                                           const std::string& conversation_id, const std::string& run_id) const {
  if (stop && stop->load()) return {};
  return change_run_entry(registry(), conversation_id, run_id, kResumeChangedText,
                          [](runtime::run::RunEntry& entry) -> Status {
                            // A second resume of the same run fails here, because the first one
                            // set the state back to Active.
                            if (entry.state != runtime::run::RunState::SuspendedForHuman) return fail(kNotSuspendedText);
                            entry.state = runtime::run::RunState::Active;
                            entry.suspension_reason.reset();
                            return {};
                          });
}

}  // namespace tarvo::server::turn_host
