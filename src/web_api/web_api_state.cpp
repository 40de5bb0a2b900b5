#include "web_api/web_api_state.h"

#include <utility>

#include "common/async/clock.h"
#include "documents/preview_capabilities.h"
#include "storage/current_user_storage.h"
#include "storage/tarvo_home.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/jobs/job_table.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/runs/run_book.h"
#include "web_api/skills/skill_sync.h"

namespace tarvo::web_api {

std::shared_ptr<storage::file_store::FileStore> StoreResolver::file_store() const {
  return storage::resolve_file_store(root_store, user_storage);
}

// The slices' registries that need their full types start here, so the slice headers stay light.
HostServices::HostServices()
    : preview_registry(std::make_shared<documents::PreviewCapabilityRegistry>()),
      job_table(std::make_shared<JobTable>()),
      skill_sync(std::make_shared<SkillSyncControl>()) {}

RuntimeSlots::RuntimeSlots()
    : runtime_status(std::make_shared<ManagedRuntimeStatus>()),
      runtime_operation(std::make_shared<RuntimeOperationSlot>()) {}

RunSlots::RunSlots()
    : run_book(std::make_shared<RunBook>()), active_employee_runs(std::make_shared<ActiveEmployeeRuns>()) {}

WebApiState::WebApiState(WebApiBootstrap boot, HostEventSender host_events)
    : ApiCore{std::move(boot), std::move(host_events)} {}

std::shared_ptr<WebApiState> make_web_api_state(WebApiBootstrap boot, HostEventSender host_events) {
  return std::make_shared<WebApiState>(std::move(boot), std::move(host_events));
}

ApiCore& core(WebApiState& state) { return state; }
const ApiCore& core(const WebApiState& state) { return state; }

std::chrono::system_clock::time_point edit_wall_now(const ApiCore& core) {
  return core.edit_clock ? core.edit_clock->wall_now() : std::chrono::system_clock::now();
}

std::filesystem::path state_data_home(const WebApiState& state) {
  return state.data_home ? *state.data_home : state.boot.data_home;
}

std::filesystem::path boot_data_home_or_default(const WebApiState& state) {
  return state.boot.data_home.empty() ? storage::data_home_dir() : state.boot.data_home;
}

std::filesystem::path boot_data_home_or_default(const WebApiState* state) {
  return state ? boot_data_home_or_default(*state) : storage::data_home_dir();
}

HostServices& host_services(WebApiState& state) { return state; }
const HostServices& host_services(const WebApiState& state) { return state; }
RuntimeSlots& runtime_slots(WebApiState& state) { return state; }
const RuntimeSlots& runtime_slots(const WebApiState& state) { return state; }
AgentSlots& agent_slots(WebApiState& state) { return state; }
const AgentSlots& agent_slots(const WebApiState& state) { return state; }
ConversationSlots& conversation_slots(WebApiState& state) { return state; }
const ConversationSlots& conversation_slots(const WebApiState& state) { return state; }
RunSlots& run_slots(WebApiState& state) { return state; }
const RunSlots& run_slots(const WebApiState& state) { return state; }

}  // namespace tarvo::web_api
