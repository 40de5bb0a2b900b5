// The server's background tasks: their one order, the tasks a state without some services leaves out, and
// what the periodic sync publishes (with and without a browser listening).
#include "web_api/server_background_tasks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "auth/auth_manager.h"
#include "common/async/runtime.h"
#include "net/http_client.h"
#include "runtime/network/probe.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/host_event_emitter.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the tasks in the order given, so the comparisons below fail on a wrong order as well as on
// a missing or an extra name.
std::vector<std::string> names(const std::vector<ServerBackgroundTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& task : tasks) out.push_back(task.name);
  return out;
}

// Adds nothing to the fresh-home fixture. The tests need it because tarvo_home() is where the
// stores and the crypto directory are opened.
class ServerBackgroundTasks : public tarvo::testing::FreshHomeTest {};

TEST_F(ServerBackgroundTasks, TheTableOrder) {
  auto [events, receiver] = make_host_event_broadcast();
  auto state = make_web_api_state(WebApiBootstrap{}, events);
  auto home = std::make_shared<const fs::path>(tarvo_home());
  // From here to the probe, the state gets the three services that the bare state further down
  // lacks: user storage, the sign-in manager and the network probe. Leaving one out here would
  // drop its task from the full list.
  core(*state).user_storage = std::make_shared<storage::CurrentUserStorage>(home);
  auto store =
      std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(tarvo_home() / "global"));
  auto key = storage::load_master_key(tarvo_home() / "crypto").value();
  core(*state).boot.auth = auth::AuthManager::create(store, key, tarvo_home(), "web-api");
  host_services(*state).network_probe = runtime::network::NetworkProbe::create(
      net::HttpClient::build({}).value(), make_host_event_emitter(events));
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  // Only the names outlive this statement. The test starts none of the returned tasks, so it
  // checks which tasks are chosen and in what order, not what they do.
  const auto all = names(server_background_tasks(state, runtime.executor()));
  EXPECT_EQ(all, (std::vector<std::string>(std::begin(kServerBackgroundTaskOrder),
                                           std::end(kServerBackgroundTaskOrder))));

  // Without an account scope, a sign-in manager and a probe, their tasks are absent; the rest keep the order.
  auto bare = make_web_api_state(WebApiBootstrap{}, events);
  // The same executor is passed again, so the difference between the two lists comes from the
  // state alone.
  const auto some = names(server_background_tasks(bare, runtime.executor()));
  EXPECT_EQ(some, (std::vector<std::string>{"runtime_update_checks", "diagnostics_auto_upload",
                                            "scheduled_skill_sync"}));
  runtime.stop();
}

TEST_F(ServerBackgroundTasks, PublishersWithAndWithoutListeners) {
  server::cloud_sync::SyncCycleSummary summary;
  summary.mode = "automatic";
  summary.uploaded_item_count = 3;
  {
    // Nobody listening: both events are dropped without a failure.
    auto [events, first] = make_host_event_broadcast();
    { auto gone = std::move(first); }
    // The receiver was moved into an inner scope and destroyed there, so the channel has no
    // listener by the time the publishers are made.
    auto hooks = periodic_sync_publishers(events);
    hooks.on_status_changed(json{{"mode", "off"}});
    hooks.on_cycle_applied(summary);
  }
  auto [events, receiver] = make_host_event_broadcast();
  auto hooks = periodic_sync_publishers(events);
  // The null and the zero are deliberate: the payload comparison below fails if the publisher
  // leaves out empty-looking values.
  const json status{{"mode", "ask"}, {"result", nullptr}, {"consecutiveFailures", 0}};
  hooks.on_status_changed(status);
  hooks.on_cycle_applied(summary);
  // try_recv does not wait, so both events must already be queued when the hooks return, the
  // status first because it was published first.
  auto first_event = receiver.try_recv();
  ASSERT_TRUE(first_event && first_event->kind == HostEventRecv::Kind::event);
  EXPECT_EQ(first_event->event->name, "cloud-sync:status");
  EXPECT_EQ(first_event->event->payload, status);
  auto second_event = receiver.try_recv();
  ASSERT_TRUE(second_event && second_event->kind == HostEventRecv::Kind::event);
  EXPECT_EQ(second_event->event->name, "cloud-sync:applied");
  // The expected payload comes from sync_summary_value itself. This proves that the publisher
  // sends that value unchanged, not that its keys are right.
  EXPECT_EQ(second_event->event->payload, *server::cloud_sync::sync_summary_value(summary));
}

}  // namespace
}  // namespace tarvo::web_api
