/*
 * Installs whole bundles and checks that the pointer names a new version after success and keeps
 * its old state after a failure. Most tests hand a packed archive straight to
 * install_managed_runtime; the others let install_from_manifest find it through a manifest, over
 * HTTPS from a local server or from a file. Afterwards they look at the pointer, the version
 * folder, the staging folder and the log. The last test just works out the manifest address from
 * given values and needs neither cache nor network.
 */
#include "runtime/managed_runtimes/manager.h"

#include <gtest/gtest.h>

#include "runtime/managed_runtimes/resolver.h"
#include "runtime_fixture.h"
#include "storage/tarvo_home.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

class RuntimeInstallTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  ManagedRuntimeLayout layout = *ManagedRuntimeLayout::create(tmp.path() / "cache");
  // Without a manifest this manager can still install an archive that is handed to it; only
  // install_from_manifest fails with it. It is built from layout, so it must stay declared below
  // it.
  ManagedRuntimeManager manager{layout, std::nullopt};
  fs::path data_home;
  fs::path pointer() const { return runtime_current_pointer_name(layout); }

  void SetUp() override {
    const char* home = std::getenv("TARVO_HOME");
    ASSERT_NE(home, nullptr);
    data_home = home;
    tarvo::storage::register_data_home_dir(data_home);
  }
  // Returns the whole log from its beginning, so the tests here look for texts that must be
  // present and do not count lines.
  std::string metrics() const { return read_file(data_home / "logs" / "metrics.jsonl"); }

  // Without cloudflared the archive unpacks normally and has a matching digest, but the bundle is
  // incomplete. That isolates the check for missing payload files.
  FetchedRuntimeArtifact packed(const std::string& version, bool with_cloudflared = true) {
    const fs::path tree = tmp.path() / ("tree-" + version);
    make_stub_tree(tree, with_cloudflared);
    const fs::path archive = pack_tree(tree, tmp.path() / ("runtime-" + version + ".tar.gz"));
    return {version, sha256_of(archive), archive};
  }
};
using RuntimeInstall = RuntimeInstallTest;

TEST_F(RuntimeInstall, InstallsAndReplacesTheSameVersion) {
  auto first = install_managed_runtime(manager, packed("1.0"), true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(read_file(pointer()), "versions/1.0");
  EXPECT_TRUE(is_managed_runtime_ready(layout));
  auto resolved = resolve_managed_runtime_install(layout.bundle_dir());
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->install_dir, layout.bundle_dir() / "versions/1.0");
  // The archive doesn't contain this tool, so replacing the folder loses it. The log has to name
  // it among the removed commands, so that the loss can be traced.
  write_file(first->install_dir / "node/bin/tsc", "x");  // a tool installed into the old folder
  auto again = install_managed_runtime(manager, packed("1.0"), true);
  ASSERT_TRUE(again) << again.error().message();
  // After a successful replacement neither the old folder's backup nor the staged copy may remain.
  EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "1.0.previous"));
  EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "1.0"));
  const std::string m = metrics();
  EXPECT_NE(m.find("\"sameVersionReplacement\":true"), std::string::npos);
  EXPECT_NE(m.find("\"managedCliCommandsRemoved\":[\"tsc\"]"), std::string::npos) << m;
}

TEST_F(RuntimeInstall, FailuresLeaveTheCurrentVersionWorking) {
  ASSERT_TRUE(install_managed_runtime(manager, packed("1.0"), true));
  auto good = packed("2.0");
  struct Case {
    std::string name;
    FetchedRuntimeArtifact artifact;
    std::string message_prefix;
  };
  // 64 digits have the form of a SHA-256 digest, so this value reaches the comparison and fails
  // there. The value of 63 characters below is rejected for its form, with a different message.
  const std::string bad_sha = std::string(64, '0');
  const fs::path traversal = tmp.path() / "trav.tar.gz";
  // The archive holds one entry that climbs out of the root. Its true digest is passed along, so
  // the checksum matches and the entry name is what stops the install.
  ASSERT_TRUE(run({"python3", "-c",
                   "import io,sys,tarfile\nt=tarfile.open(sys.argv[1],'w:gz')\ni=tarfile.TarInfo('../evil')\ni.size=1\n"
                   "t.addfile(i,io.BytesIO(b'x'))\nt.close()",
                   traversal.string()}));
  // Each case spoils one thing and keeps the rest valid, so the message shows which check stopped
  // it. Just the beginning is compared, as the payload message goes on with details that depend on
  // the run.
  const Case cases[] = {
      {"sha mismatch", {"2.0", bad_sha, good.archive_path},
       "runtime install io error: checksum mismatch: expected " + bad_sha + ", got " + good.sha256},
      {"short sha", {"2.0", std::string(63, 'a'), good.archive_path},
       "runtime install io error: invalid expected sha256 checksum: " + std::string(63, 'a')},
      {"version ..", {"..", good.sha256, good.archive_path}, "runtime install path is invalid: .."},
      {"traversal", {"2.0", sha256_of(traversal), traversal},
       "runtime install path is invalid: unsafe archive entry path: ../evil"},
      {"no cloudflared", packed("3.0", false), "runtime install payload is missing: "},
  };
  // The cases run one after another on the same cache, so whatever one failure left behind would
  // also disturb the next.
  for (const auto& c : cases) {
    auto r = install_managed_runtime(manager, c.artifact, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(read_file(pointer()), "versions/1.0") << c.name;
    EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "2.0")) << c.name;
    EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "3.0")) << c.name;
    EXPECT_TRUE(is_managed_runtime_ready(layout)) << c.name;
  }
  EXPECT_NE(metrics().find("\"installSucceeded\":false"), std::string::npos);
  // An upper-case digest matches.
  std::string upper = good.sha256;
  // toupper is undefined for negative char values, hence the cast to unsigned char. Digits pass
  // through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // This is the archive that was refused above with wrong digests, so it also shows that failed
  // attempts do not stand in the way of a later install of 2.0.
  auto ok = install_managed_runtime(manager, {"2.0", upper, good.archive_path}, true);
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST_F(RuntimeInstall, PointerFolderRollsBackTheNewVersion) {
  ASSERT_TRUE(install_managed_runtime(manager, packed("1.0"), true));
  fs::remove(pointer());
  // With a folder in its place the pointer cannot be written, so the reinstall fails on that step.
  // The version folder must still be there afterwards, and no backup may be left in staging.
  fs::create_directories(pointer());
  auto r = install_managed_runtime(manager, packed("1.0"), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "runtime install io error: current pointer path must be a file, got directory: " + pointer().string());
  EXPECT_TRUE(fs::is_regular_file(layout.bundle_dir() / "versions/1.0/node/bin/node"));
  EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "1.0.previous"));
}

TEST_F(RuntimeInstall, OfflineFlowOverHttps) {
  // The server must live until the last install below, since both the manifest and the archive are
  // fetched from it.
  ArtifactServer server(tmp.path() / "www");
  ASSERT_TRUE(server.ok()) << "python3 or openssl is missing";
  const fs::path tree = tmp.path() / "tree";
  make_stub_tree(tree);
  // Naming the four folders after -C gives entries such as node/bin/node, without the tree folder
  // in front.
  ASSERT_TRUE(run({"tar", "czf", (server.dir() / "runtime.tar.gz").string(), "-C", tree.string(), "node", "python", "uv",
                   "cloudflared"}));
  const std::string sha = sha256_of(server.dir() / "runtime.tar.gz");
  // Rewrites the manifest under the same address, so the two installs below differ in nothing but
  // the digest.
  auto write_manifest = [&](const std::string& digest) {
    write_file(server.dir() / "runtime-manifest.json",
               R"({"bundleVersion":"2099.1.0-test","source":"test-fixture","runtimes":{"primary":{"version":"1",
               "platforms":{"linux-x64":{"url":")" + server.url("/files/runtime.tar.gz") + R"(","sha256":")" + digest +
                   R"(","archiveFormat":"tar.gz"}}}}})");
  };
  RuntimeManifestConfig config;
  config.source = {RuntimeManifestSource::Kind::Url, server.url("/files/runtime-manifest.json")};
  ManagedRuntimeManager online(layout, config);

  write_manifest(std::string(64, 'f'));
  auto bad = install_from_manifest(online, true, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("runtime install io error: checksum mismatch: expected " + std::string(64, 'f'), 0), 0u)
      << bad.error().message();
  // Nothing was installed before, so after the failure there must be no pointer at all.
  EXPECT_FALSE(fs::exists(pointer()));
  EXPECT_FALSE(fs::exists(runtime_staging_dir(layout) / "2099.1.0-test"));

  write_manifest(sha);
  // The same manager has to read the manifest again. Had it kept the first one, this install would
  // fail on the old digest.
  auto r = install_from_manifest(online, true, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(pointer()), "versions/2099.1.0-test");
  const std::string record = read_file(layout.bundle_dir() / "versions/2099.1.0-test/install.json");
  EXPECT_NE(record.find("\"platform\": \"linux-x64\""), std::string::npos);
  const std::string m = metrics();
  EXPECT_NE(m.find("\"event\":\"runtime.install.completed\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"installSucceeded\":true"), std::string::npos) << m;
  EXPECT_NE(m.find("runtime.manifest_fetch.completed"), std::string::npos);
  EXPECT_NE(m.find("\"fetchSucceeded\":true"), std::string::npos);
}

TEST_F(RuntimeInstall, ManifestSourceErrors) {
  auto none = install_from_manifest(manager, true, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "managed runtime manifest is not configured; set VOSTRAND_RUNTIME_MANIFEST_URL or inject a manifest source");
  RuntimeManifestConfig untrusted;
  untrusted.source = {RuntimeManifestSource::Kind::Url, "http://cdn.example.com/m.json"};
  auto u = install_from_manifest(ManagedRuntimeManager(layout, untrusted), true, {});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "untrusted runtime artifact url: http://cdn.example.com/m.json");
  // A refused address still leaves a failed fetch in the log.
  EXPECT_NE(metrics().find("\"fetchSucceeded\":false"), std::string::npos);

  auto art = packed("5.0");
  const fs::path manifest = tmp.path() / "m.json";
  write_file(manifest, R"({"bundleVersion":"5.0","source":"local-dev","runtimes":{"primary":{"version":"1",
    "platforms":{"linux-x64":{"url":"file://)" + art.archive_path.string() + R"(","sha256":")" + art.sha256 + R"("}}}}})");
  RuntimeManifestConfig file;
  file.source = {RuntimeManifestSource::Kind::File, manifest.string()};
  auto local = install_from_manifest(ManagedRuntimeManager(layout, file), true, {});
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(read_file(pointer()), "versions/5.0");
}

TEST_F(RuntimeInstall, ManifestUrlFromTheVariables) {
  struct Case {
    std::optional<std::string> manifest_url, cdn_base_url;
    std::string url;  // "...": the built-in host's default
  };
  const std::string path = "/zuvon/runtimes/runtime-manifest.json";
  const std::vector<Case> cases = {
      {"  https://m.example.com/x.json \n", "https://cdn.example.com", "https://m.example.com/x.json"},
      {"   ", std::nullopt, "..."},
      {std::nullopt, " https://cdn.example.com// ", "https://cdn.example.com" + path},
      {"\xff", "\xff", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_url.value_or("(unset)"));
    const auto config = runtime_manifest_config_from(c.manifest_url, c.cdn_base_url);
    EXPECT_EQ(config.runtime_name, "primary");
    const std::string& url = config.source.value;
    if (c.url == "...") {
      // Guards the subtraction below, which is unsigned: with an address shorter than the path it
      // would wrap round and substr would throw.
      ASSERT_GT(url.size(), path.size());
      EXPECT_EQ(url.substr(url.size() - path.size()), path);
      // The default host isn't spelled out here. It is enough that the path is right and that
      // neither given value leaked into the address.
      EXPECT_EQ(url.find("example.com"), std::string::npos);
    } else {
      EXPECT_EQ(url, c.url);
    }
  }
}

}  // namespace
