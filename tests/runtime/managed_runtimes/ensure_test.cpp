/*
 * Runs ensure and reinstall against a real cache tree in a temporary folder and judges them by
 * their result, the files on disk and the diagnostic lines they log. A manager without a manifest
 * serves as a detector: success means nothing had to be fetched, while ManifestNotConfigured means
 * the call went past the cache and tried to install. The tests install a ready-made archive or use
 * a local manifest, drain the log, then make the call under test, so that new_metrics() returns
 * that call's lines alone.
 */
#include "runtime/managed_runtimes/ensure.h"

#include <gtest/gtest.h>

#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime_fixture.h"
#include "storage/tarvo_home.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

class RuntimeEnsureTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  // Members are initialised in declaration order, so tmp must stay above layout, and layout above
  // offline. The result is dereferenced unchecked because create() refuses relative roots and this
  // one is absolute.
  ManagedRuntimeLayout layout = *ManagedRuntimeLayout::create(tmp.path() / "cache");
  ManagedRuntimeManager offline{layout, std::nullopt};  // no manifest: any install attempt fails
  fs::path data_home;
  std::size_t metrics_start = 0;

  // TARVO_HOME has to be set before the tests run; the assertion stops the test otherwise, since
  // the log is read from below that folder.
  void SetUp() override {
    const char* home = std::getenv("TARVO_HOME");
    ASSERT_NE(home, nullptr);
    data_home = home;
    tarvo::storage::register_data_home_dir(data_home);
  }
  // The diagnostic lines written since the last call.
  std::string new_metrics() {
    const std::string all = read_file(data_home / "logs" / "metrics.jsonl");
    // substr throws when the start lies past the end, so the offset is capped in case the log is
    // shorter than at the last call. The offset starts at 0, so a test's first call also returns
    // whatever the log already held.
    std::string out = all.substr(std::min(metrics_start, all.size()));
    metrics_start = all.size();
    return out;
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Folder and archive names carry the version, so one test can pack several versions side by
  // side. The digest is taken from the finished archive and therefore matches it.
  FetchedRuntimeArtifact packed(const std::string& version) {
    const fs::path tree = tmp.path() / ("tree-" + version);
    make_stub_tree(tree);
    const fs::path archive = pack_tree(tree, tmp.path() / ("runtime-" + version + ".tar.gz"));
    return {version, sha256_of(archive), archive};
  }
  // A manager whose manifest is a local file naming a file:// archive of `version`.
  ManagedRuntimeManager local(const std::string& version) {
    auto art = packed(version);
    const fs::path manifest = tmp.path() / ("m-" + version + ".json");
    write_file(manifest, R"({"bundleVersion":")" + version + R"(","source":"local-dev","runtimes":{"primary":{"version":"1",
      "platforms":{"linux-x64":{"url":"file://)" + art.archive_path.string() + R"(","sha256":")" + art.sha256 + R"("}}}}})");
    RuntimeManifestConfig config;
    config.source = {RuntimeManifestSource::Kind::File, manifest.string()};
    return ManagedRuntimeManager(layout, config);
  }
};
using RuntimeEnsure = RuntimeEnsureTest;

TEST_F(RuntimeEnsure, CacheProbeDecidesWhetherToInstall) {
  ASSERT_TRUE(install_managed_runtime(offline, packed("1.0"), true));
  (void)new_metrics();

  // Complete: a hit that neither fetches nor installs (there is no manifest to fetch).
  auto hit = ensure_runtime_bundle(offline, {});
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_TRUE(hit->reused);
  EXPECT_EQ(hit->bundle_version, "1.0");
  EXPECT_EQ(hit->install_dir, layout.bundle_dir() / "versions/1.0");
  std::string m = new_metrics();
  EXPECT_EQ(count(m, "\"event\":\"runtime.operation.requested\""), 1u) << m;
  EXPECT_NE(m.find("\"action\":\"ensure\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"trigger\":\"runtime_api_ensure\""), std::string::npos) << m;
  EXPECT_EQ(count(m, "\"event\":\"runtime.cache_probe.started\""), 1u) << m;
  EXPECT_NE(m.find("\"outcome\":\"hit\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"bundleVersion\":\"1.0\""), std::string::npos) << m;

  // A missing file: a miss (warn, not ok) with the resolver's reason, then an install.
  fs::remove(layout.bundle_dir() / "versions/1.0/uv/bin/uvx");
  // The pointer still names 1.0, so it is the file check that turns this into a miss. The install
  // that follows then fails for want of a manifest.
  auto miss = ensure_runtime_bundle(offline, {});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind(), RuntimeManagerError::Kind::ManifestNotConfigured);
  m = new_metrics();
  EXPECT_NE(m.find("\"outcome\":\"miss\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"reason\":\"runtime dependency uvx is missing: "), std::string::npos) << m;
  EXPECT_NE(m.find("\"level\":\"warn\""), std::string::npos) << m;

  // The miss installs when a manifest is there.
  auto installed = ensure_runtime_bundle(local("1.1"), {});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_FALSE(installed->reused);
  EXPECT_EQ(read_file(runtime_current_pointer_name(layout)), "versions/1.1");
}

TEST_F(RuntimeEnsure, PointerOnlyTheResolverAcceptsInstallsWithoutACompletedEvent) {
  ASSERT_TRUE(install_managed_runtime(offline, packed("1.0"), true));
  write_file(runtime_current_pointer_name(layout), "versions/1.0/");  // trailing separator
  // Shows that the install itself still resolves, so the failure below comes from the pointer's
  // text and not from a damaged folder.
  ASSERT_TRUE(resolve_managed_runtime_install(layout.bundle_dir()));
  (void)new_metrics();
  auto r = ensure_runtime_bundle(offline, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeManagerError::Kind::ManifestNotConfigured);
  const std::string m = new_metrics();
  EXPECT_EQ(count(m, "runtime.cache_probe.started"), 1u) << m;
  EXPECT_EQ(count(m, "runtime.cache_probe.completed"), 0u) << m;
}

TEST_F(RuntimeEnsure, ReinstallAlwaysInstalls) {
  auto none = reinstall_managed_runtime(offline, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "managed runtime manifest is not configured; set VOSTRAND_RUNTIME_MANIFEST_URL or inject a manifest source");

  auto manager = local("2.0");
  ASSERT_TRUE(ensure_runtime_bundle(manager, {}));
  write_file(layout.bundle_dir() / "versions/2.0/node/bin/extra", "left by the old folder");
  (void)new_metrics();
  auto again = reinstall_managed_runtime(manager, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->reused);
  EXPECT_FALSE(fs::exists(layout.bundle_dir() / "versions/2.0/node/bin/extra"));  // the folder was replaced
  const std::string m = new_metrics();
  EXPECT_NE(m.find("\"action\":\"reinstall\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"trigger\":\"runtime_api_reinstall\""), std::string::npos) << m;
  // The shared prefix of the event names covers both started and completed, so this shows that
  // reinstall skips the probe altogether.
  EXPECT_EQ(count(m, "runtime.cache_probe"), 0u) << m;
}

}  // namespace
