#include "web_api/managed_runtimes/runtime_routes.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "common/async/timeout.h"
#include "common/program_version.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/runtime_fixture.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/managed_runtimes/runtime_status_probe.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

namespace deps = runtime::managed_runtimes;
namespace rf = tarvo::test::runtime_fixture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The web API server in-process over a managed-runtime tree of the test's own, its manifest named by
// `manifest` (a URL or a file).
class RuntimeRoutesTest : public ::testing::Test {
 protected:
  void start(const std::string& manifest = "http://127.0.0.1:9/m.json") {
    test::TestServerOptions options;
    deps::RuntimeManifestConfig config;
    config.source = {manifest.rfind("/", 0) == 0 ? deps::RuntimeManifestSource::Kind::File
                                                 : deps::RuntimeManifestSource::Kind::Url,
                     manifest};
    auto layout = layout_;
    options.hooks.bootstrap =
        [this, layout, config](std::shared_ptr<SavePathGrants>,
                               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      auto api = make_web_api_state(WebApiBootstrap{}, std::move(events));
      auto manager = std::make_shared<deps::ManagedRuntimeManager>(layout, config);
      runtime_slots(*api).runtime_manager = manager;
      runtime_slots(*api).runtime_resolver = deps::make_bundle_runtime_resolver(manager->bundle_dir());
      api_ = api;
      co_return api;
    };
    server_.emplace(options);
  }
  // The tree of tests/support/make_runtime_tree.sh at versions/<version>.
  fs::path make_tree(const std::string& version = "t1") {
    EXPECT_TRUE(rf::run({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh",
                         layout_.cache_root.string(), version}));
    return layout_.bundle_dir() / "versions" / version;
  }
  // Replaces one executable of the tree with a script.
  void script(const fs::path& tree, const std::string& rel, const std::string& body) {
    fs::remove(tree / rel);
    rf::write_file(tree / rel, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
  }
  json get_json(const std::string& path, int want = 200) {
    auto r = server_->get(path);
    EXPECT_EQ(r.status(), want) << path << ": " << r.text();
    return json::parse(r.text(), nullptr, false);
  }
  // Whether the process whose id a probe wrote to `pid_file` is gone (killed and reaped).
  static bool process_gone(const fs::path& pid_file) {
    const std::string text = rf::read_file(pid_file);
    if (text.empty()) return false;
    return ::kill(std::stoi(text), 0) != 0;
  }
  std::string node_version() {
    auto r = platform::Command("node").arg("--version").output();
    return r ? std::string(unicode_trim(r->out)) : std::string();
  }
  static std::string unicode_trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }

  testing::TempDir tmp_;
  deps::ManagedRuntimeLayout layout_ = *deps::ManagedRuntimeLayout::create(tmp_.path() / "cache");
  std::shared_ptr<WebApiState> api_;
  std::optional<test::TestWebServer> server_;
};
using RuntimeRoutes = RuntimeRoutesTest;

TEST_F(RuntimeRoutes, NoInstallAnswersTheResolverTextAndNeutralDiagnostics) {
  start();
  auto r = server_->get("/api/v1/runtime");
  EXPECT_EQ(r.status(), 422);
  const std::string pointer = (layout_.bundle_dir() / "current").string();
  EXPECT_EQ(json::parse(r.text()).at("error").get<std::string>(),
            "runtime resolver is unavailable: failed to read runtime current pointer " + pointer +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(
      get_json("/api/v1/runtime/diagnostics").dump(),
      R"({"activeResolver":"none","cloudflared":null,"installedVersion":null,"node":"unknown","python":"unknown","uv":"unknown"})");
}

TEST_F(RuntimeRoutes, ReadyTreeReportsVersionsPathsAndDiagnostics) {
  const fs::path tree = make_tree("t1");
  start();
  json status = get_json("/api/v1/runtime");
  EXPECT_EQ(status.at("bundleVersion"), std::string(kProgramVersion));
  EXPECT_EQ(status.at("node").at("version"), node_version());
  EXPECT_EQ(status.at("node").at("path"), (tree / "node/bin/node").string());
  EXPECT_EQ(status.at("uvx").dump(),
            json({{"path", (tree / "uv/bin/uvx").string()}, {"version", "uvx 0.4.0"}}).dump());
  EXPECT_EQ(status.size(), 7u) << status.dump();
  json diag = get_json("/api/v1/runtime/diagnostics");
  EXPECT_EQ(diag.at("activeResolver"), "installed");
  EXPECT_EQ(diag.at("installedVersion"), "t1");
  EXPECT_EQ(diag.at("node"), node_version());
  EXPECT_EQ(diag.at("uv"), "uv 0.4.0");
  EXPECT_EQ(diag.at("cloudflared"), "cloudflared version 2024.1.0");
  // Every leading "versions/" goes.
  rf::write_file(layout_.bundle_dir() / "current", " versions/versions/t1\n");
  EXPECT_EQ(get_json("/api/v1/runtime/diagnostics").at("activeResolver"), "none")
      << "the pointer no longer resolves";
  fs::create_directories(layout_.bundle_dir() / "versions/versions");
  fs::rename(tree, layout_.bundle_dir() / "versions/versions/t1");
  EXPECT_EQ(get_json("/api/v1/runtime/diagnostics").at("installedVersion"), "t1");
  // Without the tunnel program the diagnostics say null for it.
  fs::remove(layout_.bundle_dir() / "versions/versions/t1/cloudflared/cloudflared");
  EXPECT_EQ(get_json("/api/v1/runtime/diagnostics").at("cloudflared"), nullptr);
}

// What one executable does decides both routes' answers.
TEST_F(RuntimeRoutes, ProbeOutcomes) {
  const fs::path tree = make_tree("t1");
  start();
  const fs::path pid_file = tmp_.path() / "probe.pid";
  struct Case {
    const char* label;
    const char* rel;
    std::string body;
    int status;                  // of GET /runtime
    std::string runtime_answer;  // the version text, or the 422 text
    std::string diagnostic;      // uv's diagnostic text ("" when uv is not the one changed)
  };
  const Case cases[] = {
      {"stderr only, exit 0", "uv/bin/uv", "echo ' uv 9.9 ' >&2", 200, "", "uv 9.9"},
      {"exit 1, empty stderr", "uv/bin/uvx", "exit 1", 422,
       "runtime health check failed for uvx: command exited with status exit code: 1", ""},
      {"exit 3 with stderr", "node/bin/npm", "echo 'npm broke' >&2; exit 3", 422,
       "runtime health check failed for npm: npm broke", ""},
      {"a 10 s sleeper", "uv/bin/uv", "echo $$ > '" + pid_file.string() + "'; exec sleep 10", 422,
       "runtime health check timed out for uv after 5000ms", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make_tree("t1");
    script(tree, c.rel, c.body);
    fs::remove(pid_file);
    auto r = server_->get("/api/v1/runtime");
    ASSERT_EQ(r.status(), c.status) << r.text();
    if (c.status == 200)
      EXPECT_EQ(json::parse(r.text()).at("uv").at("version"), c.runtime_answer);
    else
      EXPECT_EQ(json::parse(r.text()).at("error"), c.runtime_answer);
    if (fs::exists(pid_file)) {
      EXPECT_TRUE(process_gone(pid_file)) << "the timed-out probe was left running";
    }
    fs::remove(pid_file);
    json diag = get_json("/api/v1/runtime/diagnostics");
    if (!c.diagnostic.empty()) {
      EXPECT_EQ(diag.at("uv"), c.diagnostic);
    }
    EXPECT_EQ(diag.at("activeResolver"), "installed");
    if (fs::exists(pid_file)) {
      EXPECT_TRUE(process_gone(pid_file)) << "the diagnostic probe was left running";
    }
  }
}

TEST_F(RuntimeRoutes, MissingNpmIsTheResolversText) {
  const fs::path tree = make_tree("t1");
  fs::remove(tree / "node/bin/npm");
  start();
  auto r = server_->get("/api/v1/runtime");
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(json::parse(r.text()).at("error"),
            "runtime dependency npm is missing: " + (tree / "node/bin/npm").string());
}

TEST_F(RuntimeRoutes, KeepCountClamps) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1},   {1, 1},   {2, 2},
                                                           {10, 10}, {11, 10}, {50, 10}};
  for (const auto& [asked, kept] : cases) EXPECT_EQ(runtime_cleanup_keep_count(asked), kept) << asked;
}

TEST_F(RuntimeRoutes, CleanupKeepsTheActiveAndTheLargestNames) {
  for (const char* v : {"1.0.8", "1.0.9", "1.0.10"})
    rf::write_file(deps::runtime_versions_dir(layout_) / v / "m", v);
  rf::write_file(layout_.bundle_dir() / "current", "versions/1.0.8");
  start();
  // Refused by the body reader before anything is looked at: nothing is deleted.
  const char* refused[] = {R"({"keepVersions":-1})",   R"({"keepVersions":1.5})",
                           R"({"keepVersions":1e0})",  R"({"keepVersions":"2"})",
                           R"({"keepVersions":null})", R"({"keepVersions":1,"keepVersions":1})"};
  for (const char* body : refused) {
    auto r = server_->post_json("/api/v1/runtime/versions/cleanup", body);
    EXPECT_EQ(r.status(), 422) << body;
    EXPECT_EQ(r.text().rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u)
        << r.text();
  }
  // The body is read before the origin is checked.
  auto bad_body_foreign = server_->post_json("/api/v1/runtime/versions/cleanup", R"({"keepVersions":-1})",
                                             {{"Origin", "https://evil.example"}});
  EXPECT_EQ(bad_body_foreign.status(), 422);
  auto foreign = server_->post_json("/api/v1/runtime/versions/cleanup", R"({"keepVersions":1})",
                                    {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status(), 403);
  for (const char* v : {"1.0.8", "1.0.9", "1.0.10"})
    EXPECT_TRUE(fs::exists(deps::runtime_versions_dir(layout_) / v));

  auto r = server_->post_json("/api/v1/runtime/versions/cleanup", R"({"keepVersions":1})");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), R"({"keptVersions":["1.0.8","1.0.9"],"removedVersions":["1.0.10"]})");
  EXPECT_FALSE(fs::exists(deps::runtime_versions_dir(layout_) / "1.0.10"));
  EXPECT_TRUE(fs::exists(deps::runtime_versions_dir(layout_) / "1.0.9"));
  // Absent: two are kept.
  auto again = server_->post_json("/api/v1/runtime/versions/cleanup", "{}");
  EXPECT_EQ(again.text(), R"({"keptVersions":["1.0.8","1.0.9"],"removedVersions":[]})");
}

TEST_F(RuntimeRoutes, StatusRecordStartsIdleAndAPoisonedOneIsRefused) {
  start();
  runtime_slots(*api_).runtime_status->state.lock().value()->core_ready = true;
  EXPECT_EQ(
      server_->get("/api/v1/runtime/status").text(),
      R"({"attempt":0,"availableVersion":null,"coreReady":true,"downloadedBytes":0,"installedVersion":null,)"
      R"("lastCheckedAt":null,"maxAttempts":3,"message":null,"operationId":null,"phase":"idle","resumed":false,)"
      R"("totalBytes":null})");
  runtime_slots(*api_).runtime_status->state.poison();
  auto r = server_->get("/api/v1/runtime/status");
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"poisoned lock: another task failed inside"})");
}

// Reinstall with a manifest that may not be fetched: 422, and the page sees "starting" then "failed" with
// the same text, which the status record keeps.
TEST_F(RuntimeRoutes, FailedReinstallReachesTheSocketAndTheRecord) {
  make_tree("t1");
  start("http://127.0.0.1:9/m.json");
  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto ws = server_->ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();
  auto r = server_->post_json("/api/v1/runtime/reinstall", R"({"ignored":true})");
  ASSERT_EQ(r.status(), 422) << r.text();
  const std::string error = json::parse(r.text()).at("error");
  EXPECT_EQ(error, "untrusted runtime artifact url: http://127.0.0.1:9/m.json");
  std::vector<json> frames;
  while (frames.empty() || frames.back().at("phase") != "failed") {
    auto read = ws->read();
    auto m = server_->run(async::with_timeout(std::move(read), 60s));
    ASSERT_TRUE(m && *m) << "no frame within the deadline";
    auto frame = json::parse((*m)->data);
    if (frame.at("event") == "runtime:download-progress") frames.push_back(frame.at("payload"));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].at("phase"), "starting");
  EXPECT_EQ(frames[1].at("message"), error);
  json status = get_json("/api/v1/runtime/status");
  EXPECT_EQ(status.at("phase"), "failed");
  EXPECT_EQ(status.at("message"), error);
  EXPECT_EQ(status.at("operationId"), frames[1].at("operationId"));
  // Ensure finds the install complete and answers the runtime status.
  auto ensured = server_->post_json("/api/v1/runtime/ensure", "{}");
  ASSERT_EQ(ensured.status(), 200) << ensured.text();
  EXPECT_EQ(json::parse(ensured.text()).at("bundleVersion"), std::string(kProgramVersion));
}

}  // namespace
}  // namespace tarvo::web_api
