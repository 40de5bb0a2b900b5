// The versioned API's table: each feature registers its own paths, in the order the table keeps.
#include <utility>

#include "common/program_version.h"
#include "web_api/account/account_route_table.h"
#include "web_api/bootstrap_route_table.h"
#include "web_api/channels/channel_route_table.h"
#include "web_api/cloud/cloud_storage_route_table.h"
#include "web_api/conversations/conversation_route_table.h"
#include "web_api/development_route_table.h"
#include "web_api/diagnostics/diagnostics_route_table.h"
#include "web_api/employees/employee_route_table.h"
#include "web_api/expert_teams/expert_team_route_table.h"
#include "web_api/files/file_route_table.h"
#include "web_api/jobs/job_route_table.h"
#include "web_api/legal/legal_route_table.h"
#include "web_api/local_files/local_files_route_table.h"
#include "web_api/mcp/mcp_route_table.h"
#include "web_api/network/network_route_table.h"
#include "web_api/runs/run_route_table.h"
#include "web_api/managed_runtimes/runtime_route_table.h"
#include "web_api/schedules/schedule_route_table.h"
#include "web_api/http/v1_router.h"
#include "web_api/settings/settings_route_table.h"
#include "web_api/share/share_route_table.h"
#include "web_api/skills/skill_route_table.h"
#include "web_api/workplace_directory/workplace_directory_route_table.h"

namespace tarvo::web_api {

// Takes the beta switch from the running program's version; a caller that must fix the table's
// content passes the flag to the other overload.
Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares) {
  return build_v1_router(std::move(access), std::move(shares), is_beta_version());
}

// Passes one table by reference through every registrar. No call is checked on its own: problems
// are read once from the table's status at the end.
Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares,
                                 bool beta_build) {
  V1Router table;
  register_bootstrap_routes(table);
  register_account_routes(table);
  register_cloud_storage_routes(table);
  register_diagnostics_routes(table);
  register_job_routes(table);
  register_legal_routes(table);
  register_mcp_routes(table);
  register_preview_routes(table);
  register_runtime_routes(table);
  register_settings_routes(table);
  // Diagnostics paths come from three separate calls, the others being further up and after the
  // file routes. Grouping them would change the order of the table.
  register_diagnostics_event_routes(table);
  // With beta_build false these paths are absent from the table altogether, while the order of the
  // remaining ones stays the same.
  if (beta_build) register_development_routes(table);
  register_conversation_routes(table);
  // Both parameters are given away here, so no registrar placed after this line may use access or
  // shares.
  register_share_routes(table, std::move(access), std::move(shares));
  register_channel_routes(table);
  register_file_routes(table);
  register_diagnostics_upload_routes(table);
  register_employee_routes(table);
  register_expert_team_routes(table);
  register_inbox_routes(table);
  register_local_files_routes(table);
  register_network_status_routes(table);
  register_prompt_optimization_routes(table);
  register_run_routes(table);
  register_schedule_routes(table);
  register_skill_routes(table);
  register_subagent_transcript_routes(table);
  register_workplace_directory_routes(table);
  register_network_probe_routes(table);
  // One recorded failure gives the caller the error instead of a table, even when the other
  // registrations went through, so a partly built table is never returned.
  if (auto s = table.status(); !s) return fail(s.error());
  return table;
}

}  // namespace tarvo::web_api
