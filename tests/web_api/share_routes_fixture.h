/*
 * SetUp puts the cloud, the share service and the server together in a fresh home, and the
 * server's bootstrap hook creates the state and publishes it through one shared slot. The service
 * looks the state up in that slot when it needs it, so it can be built before the state exists.
 * The scripted content, the request registry and the recorded retry waits are shared between the
 * test and the service, so a test sets what the service meets and then reads what it did. A test
 * that needs an account calls sign_in first, then sends raw requests or collects progress events
 * up to a marker.
 */
#pragma once
// The web API server with the real route table and the real share service, signed in through the real
// AuthManager against the loopback cloud, whose share API is the ShareApiFixture. The share content steps
// are a scripted builder; the browser events are read from a real event socket.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "common/async/run_blocking.h"
#include "home_state_fixture.h"
#include "sharing/share_content.h"
#include "sharing/share_request_registry.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/share_api_fixture.h"
#include "web_api/api_core.h"
#include "web_api/share/conversation_share_routes.h"
#include "web_server_fixture.h"

namespace tarvo::web_api::test {

namespace fs = std::filesystem;
using nlohmann::json;
namespace share = sharing;

// Scripted content steps; every call is counted.
class ScriptedShareContent final : public share::ShareContentBuilder {
 public:
  // Held by the overrides while they touch the fields below; a test that changes or reads those
  // fields while a share is running needs it too.
  std::mutex mutex;
  // Only a template: its empty id is replaced by the requested one on each load.
  share::ShareConversation conversation{"", "对话标题", false, {}, {}};
  std::vector<share::ShareEntry> entries;
  std::vector<share::ShareCandidate> candidates;
  std::uint64_t package_size = 10;
  // Bytes reported per upload step. It must stay above zero while package_size is above zero, or
  // the upload loop never advances.
  std::uint64_t chunk = 1;
  // Loading, projecting, packaging and uploading are counted; sanitizing and collecting leave no
  // trace here.
  int loads = 0, projections = 0, packages = 0, uploads = 0;

  Result<share::ShareConversation> load_share_conversation(const storage::file_store::FileStore&,
                                                           const fs::path&, const std::string& id) override {
    std::lock_guard g(mutex);
    ++loads;
    // A copy takes the requested id, so the script itself stays unchanged and a load succeeds for
    // whatever id the route passes.
    auto c = conversation;
    c.conversation_id = id;
    return c;
  }
  Result<std::vector<share::ShareEntry>> project_share_messages(const storage::file_store::FileStore&,
                                                                const share::ShareConversation&) override {
    std::lock_guard g(mutex);
    ++projections;
    return entries;
  }
  // Text passes through unchanged, so what a test scripts is what it can expect back. No field is
  // touched, hence no lock.
  std::string sanitize_share_text(std::string_view text) override { return std::string(text); }
  Result<std::vector<share::ShareCandidate>> collect_share_content(const storage::file_store::FileStore&,
                                                                   const share::ShareConversation&) override {
    std::lock_guard g(mutex);
    return candidates;
  }
  Result<share::SharePackageResult> build_share_package(const storage::file_store::FileStore&,
                                                        const share::ShareConversation&, const std::string&,
                                                        const std::vector<std::string>&,
                                                        const std::vector<std::string>&,
                                                        const share::ConversationShareCapabilities&,
                                                        const fs::path& package_path, CancelToken) override {
    std::lock_guard g(mutex);
    ++packages;
    // Nothing is written to package_path. The size is just the scripted number, so a test can pose
    // as a large package without creating one.
    return share::SharePackageResult{package_path, std::string(64, '0'), package_size, 0, 1};
  }
  // The API client is ignored: no request reaches the cloud, and the result is made up from the
  // publication's own values.
  async::Task<Result<share::ConversationShareItem>> upload_and_publish_share(
      share::ShareApiClient, share::SharePackageResult package, share::SharePublication p) override {
    std::uint64_t step = 0;
    {
      // The step is copied and the lock released before any progress is reported, so a progress
      // receiver that takes the same mutex cannot deadlock.
      std::lock_guard g(mutex);
      ++uploads;
      step = chunk;
    }
    share::UploadProgress progress(p.progress, p.request_id, p.conversation_id, package.package_size_bytes);
    progress.start();
    // The last step is cut to what remains: size 10 with chunk 4 reports 4, 4 and 2. A size of
    // zero reports no step and goes straight on to publishing.
    for (std::uint64_t sent = 0; sent < package.package_size_bytes; sent += step)
      progress.sent(std::min(step, package.package_size_bytes - sent));
    share::emit_share_progress(p.progress, p.request_id, p.conversation_id, "publishing",
                               package.package_size_bytes, package.package_size_bytes);
    share::ConversationShareItem item;
    // Derived from the request id, so request "r1" yields "s-r1" and a test can tell which request
    // made an item.
    item.id = "s-" + p.request_id;
    item.client_conversation_id = p.conversation_id;
    item.title = p.title;
    item.share_url = "https://share.example/s";
    item.status = "active";
    item.size_bytes = package.package_size_bytes;
    item.created_at = "2025-01-01T00:00:00Z";
    co_return item;
  }
};

class ShareServerTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    cloud_->account().accept_login("alice", "pw");
    shares_ = std::make_unique<tarvo::test::ShareApiFixture>(cloud_->server());
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());
    config_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    // A fatal failure here ends SetUp with no server built. GoogleTest then skips the test body
    // but still runs TearDown, which copes because resetting an empty pointer does nothing.
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;

    TestServerOptions options;
    const fs::path home = tarvo_home();
    options.hooks.bootstrap =
        [this, home](std::shared_ptr<SavePathGrants>,
                     HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.master_key = key_;
      // Creating the manager is handed to run_blocking rather than done inline in the coroutine.
      auto create = [this, home] { return auth::AuthManager::create(config_, key_, home, "web-api"); };
      auto created = co_await async::run_blocking(std::move(create));
      boot.auth = created.value();
      fs::path data_home = home;  // named: g++ 12 destroys a temporary of a co_await's full expression twice
      auto api = co_await home_web_api_state(std::move(data_home), std::move(events), std::move(boot));
      // Filled only on success. After a failed bootstrap the slot stays null and the error goes
      // back to the server.
      if (api) *slot_ = *api;
      co_return api;
    };
    // The getter holds its own reference to the slot, not to the fixture, and reads the current
    // state on each call: null before bootstrap, the live state afterwards.
    auto deps = web_share_service_deps([slot = slot_] { return *slot; });
    deps.content = builder();
    deps.registry = registry_;
    // Records the wait and returns at once, so retries cost no time: a wait of two seconds is
    // stored as 2000.
    deps.retry_sleep = [waits = waits_](std::chrono::milliseconds d) -> async::Task<void> {
      std::lock_guard g(waits->mutex);
      waits->values.push_back(d.count());
      co_return;
    };
    service_ = make_conversation_share_service(std::move(deps));
    options.hooks.conversation_shares = service_;
    server_ = std::make_unique<TestWebServer>(std::move(options));
  }
  void TearDown() override {
    server_.reset();
    // Empties the inner pointer and keeps the holder. The service is still alive through service_,
    // and its getter now yields null instead of keeping the state of a stopped server.
    slot_->reset();
    cloud_env_.reset();
    // The share API's handlers run on the cloud server's threads: the server stops (its gates released
    // first) before the fixture they touch is destroyed.
    cloud_.reset();
    shares_.reset();
    FreshHomeTest::TearDown();
  }

  // The content steps the service runs: the scripted ones unless a suite takes the real ones.
  virtual std::shared_ptr<share::ShareContentBuilder> builder() { return content_; }

  // Valid only between a successful bootstrap and TearDown; outside that span the slot is null.
  WebApiState& api() { return **slot_; }
  // Two steps: the login goes through the real manager on the server's runner, then the user
  // storage is activated directly. A failed assertion leaves only this helper, so the calling test
  // carries on unless it checks for fatal failures.
  void sign_in() {
    auto login = server_->run(core(api()).boot.auth->login("alice", "pw"));
    ASSERT_TRUE(login) << login.error().full_text();
    auto activated = core(api()).user_storage->activate(7, 9);
    ASSERT_TRUE(activated) << activated.error().full_text();
  }

  // Status and body of a request sent exactly as written.
  std::pair<int, std::string> raw(const std::string& method, const std::string& path,
                                  const std::string& body = "", const std::string& extra_headers = "") {
    // Each header in extra_headers must end with its own CRLF, because the next header or the
    // closing blank line is appended directly.
    std::string request = method + " /api/v1" + path + " HTTP/1.1\r\nHost: " + server_->host() +
                          "\r\nConnection: close\r\n" + extra_headers;
    // An empty body sends neither header, which leaves a test free to supply its own. The length
    // is in bytes: "{}" gives 2.
    if (!body.empty())
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string answer = server_->raw(request);
    // The first blank line ends the headers, and adding 4 skips its two CRLFs. An answer without
    // one yields an empty body.
    auto split = answer.find("\r\n\r\n");
    return {raw_status(answer), split == std::string::npos ? "" : answer.substr(split + 4)};
  }
  static std::string error_of(const std::string& body) {
    // With exceptions off, invalid JSON becomes a discarded value that is not an object, so plain
    // text such as "oops" comes back whole, which keeps a failed comparison readable.
    auto j = json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j.at("error").get<std::string>() : body;
  }

  // A browser event socket, subscribed once this returns.
  net::WsClient events_socket() {
    net::WsConnectOptions o;
    o.subprotocols = {"tarvo-web-v1"};
    auto ws = server_->ws_connect(o);
    EXPECT_TRUE(ws) << ws.error().full_text();
    return std::move(*ws);
  }
  // The payloads of the share progress events the socket received before a marker sent now.
  std::vector<json> progress_events(net::WsClient& ws) {
    // The marker travels the same broadcast as the progress events, so reaching it ends the wait
    // without a timeout. Progress sent after it is left for the next call, so let a share finish
    // before calling this.
    EXPECT_TRUE(core(api()).host_events.send({"test:marker", json::object()}));
    std::vector<json> out;
    for (;;) {
      auto m = server_->run(ws.read());
      if (!m) {
        ADD_FAILURE() << m.error().full_text();
        return out;
      }
      auto frame = json::parse(m->data);
      if (frame.at("type") == "test:marker") return out;
      if (frame.at("type") == "conversation-share:progress") out.push_back(frame.at("payload"));
    }
  }

  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ShareApiFixture> shares_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<storage::GlobalConfigStore> config_;
  std::shared_ptr<const storage::SecureStorage> key_;
  std::shared_ptr<ScriptedShareContent> content_ = std::make_shared<ScriptedShareContent>();
  std::shared_ptr<share::ShareRequestRegistry> registry_ = std::make_shared<share::ShareRequestRegistry>();
  std::shared_ptr<ConversationShareService> service_;
  struct Waits {
    std::mutex mutex;
    std::vector<long> values;
  };
  // Returns a copy taken under the lock, so the caller can inspect it while retries go on
  // recording.
  std::vector<long> waits() {
    std::lock_guard g(waits_->mutex);
    return waits_->values;
  }
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  // A pointer to a pointer: the outer one is shared by the fixture, the bootstrap hook and the
  // service's getter, so a state stored later is seen by all three.
  std::shared_ptr<std::shared_ptr<WebApiState>> slot_ = std::make_shared<std::shared_ptr<WebApiState>>();
  std::unique_ptr<TestWebServer> server_;
};

}  // namespace tarvo::web_api::test
