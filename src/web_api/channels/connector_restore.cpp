/*
 * Brings the configured MCP servers back, then the channel of each platform in turn, then sets the
 * pending queue going, and runs all of this as a background job.
 */
#include "web_api/channels/connector_restore.h"

#include <string>
#include <vector>

#include "common/async/task.h"
#include "connector/im/shared/im_platform_list.h"
#include "logging/logging.h"
#include "runtime/pending/pending_queue.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/mcp/mcp_routes.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api {

async::Task<JobOutcome> run_connector_restore(std::shared_ptr<WebApiState> state) {
  // Only the MCP step adds to this. A failure there does not stop the channels or the queue; it
  // just decides the outcome at the end.
  std::vector<std::string> failures;
  if (auto mcp = co_await restore_configured_mcp_servers(state); !mcp)
    failures.push_back("MCP: " + mcp.error().message());

  for (runtime::events::ImPlatform platform : connector::im::shared::im_platforms())
    co_await restore_platform_channel(state, platform);

  // Queued messages that waited through the restart go now.
  if (auto queue = run_slots(*state).pending_queue) queue->kick_all_pending_sessions();

  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
    TLOG_WARN("app_lib::web_api", "[web-api] connector restore failed: {}", joined);
    co_return tl::unexpected(std::move(joined));
  }
  TLOG_INFO("app_lib::web_api", "[web-api] connector restore finished");
  // Lists "mcp" and then the id of each platform the loop above went through, in the same order.
  nlohmann::json restored = nlohmann::json::array({"mcp"});
  for (runtime::events::ImPlatform platform : connector::im::shared::im_platforms())
    restored.push_back(std::string(platform.id()));
  co_return nlohmann::json{{"restored", std::move(restored)}};
}

async::Task<void> start_connector_restore_job(std::shared_ptr<WebApiState> state) {
  // The lambda keeps a share in the state for the job, and the coroutine takes its own copy as a
  // parameter, so it does not depend on the lambda staying alive.
  JobWork work = [state] { return run_connector_restore(state); };
  (void)co_await start_background_job(state, kConnectorRestoreJobKind, std::move(work));
}

}  // namespace tarvo::web_api
