#include "web_api/managed_runtimes/runtime_ensure.h"

#include <gtest/gtest.h>

#include <random>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/managed_runtimes/runtime_fixture.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

namespace deps = runtime::managed_runtimes;
namespace rf = tarvo::test::runtime_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kVersion = "2099.1.0-test";

// A stub runtime tree packed with a blob that cannot be compressed, so the archive arrives in many chunks.
void pack_runtime(const fs::path& work, const fs::path& archive) {
  const fs::path tree = work / "tree";
  rf::make_stub_tree(tree);
  std::mt19937 gen(7);
  std::string blob(768 * 1024, '\0');
  for (auto& c : blob) c = static_cast<char>(gen());
  rf::write_file(tree / "node/lib/blob.bin", blob);
  rf::pack_tree(tree, archive);
}

// The HTTPS artifact server with a manifest naming the archive under `mode` ("files", "drop-once", ...).
class ArtifactSite {
 public:
  explicit ArtifactSite(const fs::path& dir) : server_(dir) {
    if (!server_.ok()) return;
    pack_runtime(dir.parent_path() / "pack", server_.dir() / "runtime.tar.gz");
    sha_ = rf::sha256_of(server_.dir() / "runtime.tar.gz");
  }
  bool ok() const { return server_.ok() && !sha_.empty(); }
  void write_manifest(const std::string& mode, const std::string& sha = {}) {
    rf::write_file(server_.dir() / "runtime-manifest.json",
                   R"({"bundleVersion":")" + std::string(kVersion) +
                       R"(","source":"test-fixture","runtimes":{"primary":{"version":"1","platforms":{"linux-x64":{"url":")" +
                       server_.url("/" + mode + "/runtime.tar.gz") + R"(","sha256":")" + (sha.empty() ? sha_ : sha) +
                       R"(","archiveFormat":"tar.gz"}}}}})");
  }
  deps::RuntimeManifestConfig config() const {
    deps::RuntimeManifestConfig c;
    c.source = {deps::RuntimeManifestSource::Kind::Url, server_.url("/files/runtime-manifest.json")};
    return c;
  }
  const rf::ArtifactServer& server() const { return server_; }

 private:
  rf::ArtifactServer server_;
  std::string sha_;
};

std::vector<std::string> phases(const std::vector<json>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(p.at("phase").get<std::string>());
  return out;
}
// Runs of the same phase shown once.
std::vector<std::string> collapsed(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& p : list)
    if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

// The operations called directly on an application state over its own runtime.
class RuntimeEnsureTest : public ::testing::Test {
 protected:
  RuntimeEnsureTest() {
    const char* home = std::getenv("TARVO_HOME");
    if (home) storage::register_data_home_dir(home);
    runtime_.start();
    runtime_slots(*state_).runtime_manager =
        std::make_shared<deps::ManagedRuntimeManager>(layout_, site_.config());
  }
  ~RuntimeEnsureTest() override {
    server_.reset();
    runtime_.stop();
  }

  std::vector<json> drain() {
    std::vector<json> out;
    while (auto got = receiver_.try_recv())
      if (got->kind == HostEventRecv::Kind::event && got->event->name == "runtime:download-progress")
        out.push_back(got->event->payload);
    return out;
  }
  ApiResult<json> ensure(bool force) {
    return async::block_on(runtime_.executor(), ensure_managed_runtime(state_, "test", force));
  }

  // The web API server over a state of its own, with the same manager settings.
  void start_server() {
    test::TestServerOptions options;
    auto layout = layout_;
    auto config = site_.config();
    options.hooks.bootstrap =
        [this, layout, config](std::shared_ptr<SavePathGrants>,
                               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      auto api = make_web_api_state(WebApiBootstrap{}, std::move(events));
      runtime_slots(*api).runtime_manager = std::make_shared<deps::ManagedRuntimeManager>(layout, config);
      api_ = api;
      co_return api;
    };
    server_.emplace(options);
  }
  // Frames of "runtime:download-progress" until the operation's end.
  std::vector<json> read_until_done(net::WsClient& ws) {
    std::vector<json> out;
    for (;;) {
      auto read = ws.read();
      auto m = server_->run(async::with_timeout(std::move(read), 60s));
      if (!m || !*m) {
        ADD_FAILURE() << "no event within the deadline";
        return out;
      }
      auto frame = json::parse((*m)->data);
      if (frame.at("event") != "runtime:download-progress") continue;
      out.push_back(frame.at("payload"));
      const auto phase = out.back().at("phase");
      if (phase == "completed" || phase == "failed") return out;
    }
  }

  testing::TempDir tmp_;
  ArtifactSite site_{tmp_.path() / "www"};
  deps::ManagedRuntimeLayout layout_ = *deps::ManagedRuntimeLayout::create(tmp_.path() / "cache");
  std::pair<HostEventSender, HostEventReceiver> broadcast_ = make_host_event_broadcast();
  HostEventReceiver& receiver_ = broadcast_.second;
  std::shared_ptr<WebApiState> state_ = make_web_api_state(WebApiBootstrap{}, broadcast_.first);
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  std::shared_ptr<WebApiState> api_;
  std::optional<test::TestWebServer> server_;
};
using RuntimeEnsure = RuntimeEnsureTest;

TEST_F(RuntimeEnsure, CompleteRuntimeReportsStartingAndCompleted) {
  ASSERT_TRUE(site_.ok()) << "python3 or openssl is missing";
  site_.write_manifest("files");
  ASSERT_TRUE(ensure(true));
  (void)drain();
  testing::ProcessLog log("app_lib::web_api");
  auto again = ensure(false);  // complete: a cache hit
  ASSERT_TRUE(again) << again.error().message;
  auto events = drain();
  EXPECT_EQ(phases(events), (std::vector<std::string>{"starting", "completed"}));
  EXPECT_EQ(events[0].dump().find(R"("attempt":1,"downloadedBytes":0,"maxAttempts":3,"message":null)"), 1u)
      << events[0].dump();
  EXPECT_EQ(events[0].at("operationId"), events[1].at("operationId"));
  EXPECT_EQ(events[0].at("operationId").get<std::string>().size(), 36u);
  EXPECT_EQ((*again)["installedVersion"], kVersion);
  EXPECT_EQ((*again)["availableVersion"], kVersion);
  EXPECT_EQ((*again)["phase"], "completed");
  EXPECT_EQ((*again)["coreReady"], deps::is_managed_runtime_ready(layout_));
  auto done = log.messages_with("[runtime-bootstrap] event=install_completed operation_id=");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(" trigger=test version=2099.1.0-test elapsed_ms="), std::string::npos) << done[0];
  EXPECT_NE(done[0].find(" core_ready_after="), std::string::npos) << done[0];
  auto started = log.messages_with("[runtime-bootstrap] event=install_started operation_id=");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(" trigger=test force=false core_ready_before="), std::string::npos) << started[0];
  EXPECT_EQ(active_runtime_operation_id(*runtime_slots(*state_).runtime_operation), std::nullopt);
}

TEST_F(RuntimeEnsure, FailureEventCarriesTheAnswersText) {
  ASSERT_TRUE(site_.ok()) << "python3 or openssl is missing";
  site_.write_manifest("files", std::string(64, 'f'));
  testing::ProcessLog log("app_lib::web_api");
  auto failed = ensure(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 422);
  EXPECT_EQ(failed.error().message.rfind("runtime install io error: checksum mismatch", 0), 0u) << failed.error().message;
  auto events = drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().at("phase"), "starting");
  EXPECT_EQ(events.back().at("phase"), "failed");
  EXPECT_EQ(events.back().at("message"), failed.error().message);
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=install_failed operation_id=").size(), 1u);
  EXPECT_EQ(active_runtime_operation_id(*runtime_slots(*state_).runtime_operation), std::nullopt);
  EXPECT_EQ(runtime_slots(*state_).runtime_status->state.lock().value()->phase, "failed");
}

TEST_F(RuntimeEnsure, SlotHeldElsewhereRefusesWithItsId) {
  ASSERT_TRUE(
      begin_runtime_operation(*runtime_slots(*state_).runtime_operation, "quick-tunnel-cloudflared-1"));
  auto refused = ensure(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "managed runtime operation is already in progress: quick-tunnel-cloudflared-1");
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(active_runtime_operation_id(*runtime_slots(*state_).runtime_operation),
            "quick-tunnel-cloudflared-1");
  EXPECT_FALSE(runtime_slots(*state_).runtime_install_lock->is_locked());
}

// A caller that goes away mid-download stops it; the lock and the slot come free for the next caller.
TEST_F(RuntimeEnsure, AbandonedCallerFreesTheLockAndTheSlot) {
  ASSERT_TRUE(site_.ok()) << "python3 or openssl is missing";
  site_.write_manifest("files");
  auto task = async::spawn(runtime_.executor(), [state = state_]() -> async::Task<void> {
    (void)co_await ensure_managed_runtime(state, "abandoned", true);
  });
  std::vector<json> seen;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (auto& e : drain()) seen.push_back(std::move(e));
    return !seen.empty() && seen.back().at("phase") != "starting";
  })) << "the download did not start";
  task.abort();
  (void)async::block_on(runtime_.executor(), task.join());
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return !active_runtime_operation_id(*runtime_slots(*state_).runtime_operation) &&
           !runtime_slots(*state_).runtime_install_lock->is_locked();
  })) << "the abandoned operation kept the slot or the lock";
  for (auto& e : drain()) seen.push_back(std::move(e));
  for (const auto& e : seen) EXPECT_NE(e.at("phase"), "completed") << "the abandoned caller answered";
  auto next = ensure(true);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(drain().back().at("phase"), "completed");
}

using RuntimeCleanup = RuntimeEnsureTest;

TEST_F(RuntimeCleanup, RefusedWhileAnInstallHoldsTheSlot) {
  for (const char* v : {"1.0", "1.1", "1.2"}) rf::write_file(deps::runtime_versions_dir(layout_) / v / "marker", v);
  rf::write_file(deps::runtime_current_pointer_name(layout_), "versions/1.0");
  ASSERT_TRUE(begin_runtime_operation(*runtime_slots(*state_).runtime_operation, "op-install"));
  auto refused = async::block_on(runtime_.executor(), run_runtime_versions_cleanup(state_, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "managed runtime operation is already in progress: op-install");
  EXPECT_TRUE(fs::exists(deps::runtime_versions_dir(layout_) / "1.1"));

  clear_runtime_operation(*runtime_slots(*state_).runtime_operation, "op-install");
  auto done = async::block_on(runtime_.executor(), run_runtime_versions_cleanup(state_, 1));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->dump(), R"({"keptVersions":["1.0","1.2"],"removedVersions":["1.1"]})");
  EXPECT_EQ(active_runtime_operation_id(*runtime_slots(*state_).runtime_operation), std::nullopt);

  fs::remove(deps::runtime_current_pointer_name(layout_));
  fs::create_directories(deps::runtime_current_pointer_name(layout_));
  auto failed = async::block_on(runtime_.executor(), run_runtime_versions_cleanup(state_, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 422);
  EXPECT_EQ(failed.error().message.rfind("runtime install io error: ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(fs::exists(deps::runtime_versions_dir(layout_) / "1.2"));
}

// The web API server in-process with a browser event socket, the download dropped half-way once.
TEST_F(RuntimeEnsure, ResumedDownloadProgressReachesTheSocketAndASecondCallerJoins) {
  ASSERT_TRUE(site_.ok()) << "python3 or openssl is missing";
  site_.write_manifest("drop-once");
  start_server();
  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto ws = server_->ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();
  testing::ProcessLog log("app_lib::web_api");

  auto api = api_;
  auto first = async::spawn(server_->runtime().executor(), [api]() -> async::Task<void> {
    auto r = co_await ensure_managed_runtime(api, "bootstrap_retry", false);
    EXPECT_TRUE(r) << r.error().message;
  });
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return active_runtime_operation_id(*runtime_slots(*api).runtime_operation).has_value(); }));
  // The second caller finds the install under way: it waits, installs nothing and sends nothing.
  auto second = async::spawn(server_->runtime().executor(), [api]() -> async::Task<void> {
    auto r = co_await ensure_managed_runtime(api, "bootstrap_retry", false);
    EXPECT_TRUE(r) << r.error().message;
    if (r) {
      EXPECT_EQ((*r)["installedVersion"], kVersion);
    }
  });

  auto events = read_until_done(*ws);
  EXPECT_EQ(collapsed(phases(events)),
            (std::vector<std::string>{"starting", "downloading", "retrying", "downloading", "installing", "completed"}));
  EXPECT_TRUE(server_->run(first.join()));
  EXPECT_TRUE(server_->run(second.join()));
  const auto all = phases(events);
  EXPECT_EQ(std::count(all.begin(), all.end(), "starting"), 1);
  // Nothing else arrives: a frame sent after the second caller answered would be a second operation's.
  core(*api).host_events.emit("test:end", json::object());
  for (;;) {
    auto read = ws->read();
    auto m = server_->run(async::with_timeout(std::move(read), 60s));
    ASSERT_TRUE(m && *m);
    auto frame = json::parse((*m)->data);
    if (frame.at("event") == "test:end") break;
    EXPECT_NE(frame.at("event"), "runtime:download-progress") << frame.dump();
  }
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=install_joined_existing trigger=bootstrap_retry").size(), 1u);
  EXPECT_EQ(log.messages_with("[runtime-bootstrap] event=install_started ").size(), 1u);

  // The retry resumed where the dropped answer ended.
  const std::string requests = site_.server().requests();
  const auto retry = requests.find("/drop-once/runtime.tar.gz bytes=");
  ASSERT_NE(retry, std::string::npos) << requests;
  const auto range = requests.substr(retry + std::string("/drop-once/runtime.tar.gz bytes=").size());
  EXPECT_GT(std::stoull(range), 0u) << requests;
  EXPECT_EQ(range.substr(range.find_first_not_of("0123456789"), 2), "-\n") << requests;
  bool resumed = false;
  for (const auto& e : events) resumed = resumed || e.at("resumed") == true;
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace tarvo::web_api
