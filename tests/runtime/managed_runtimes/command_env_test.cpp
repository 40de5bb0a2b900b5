#include "runtime/managed_runtimes/command_env.h"

#include <gtest/gtest.h>

#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime_fixture.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

class RuntimeProbeTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = tmp.path() / "bin" / name;
    write_file(p, "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    return p;
  }
};
using RuntimeProbe = RuntimeProbeTest;

TEST_F(RuntimeProbe, ComposedPathHoldsTheFolderOnceAtTheFront) {
  EXPECT_EQ(compose_probe_path("/rt/bin", std::nullopt), "/rt/bin");
  EXPECT_EQ(compose_probe_path("/rt/bin", std::string("/usr/bin:/rt/bin:/bin")), "/rt/bin:/usr/bin:/bin");
  EXPECT_EQ(compose_probe_path("/rt/bin", std::string("/rt/bin/:/bin")), "/rt/bin:/bin");
}

TEST_F(RuntimeProbe, Outcomes) {
  const fs::path ok = script("ok", "echo 22.11.0");
  const fs::path path_probe = script("path", "echo \"$PATH\"");
  const fs::path fails = script("fails", "exit 1");
  const fs::path err = script("err", "echo '  broken  ' >&2; exit 3");
  auto versions = build_command_env(std::chrono::seconds(5), {{"node", ok}, {"path", path_probe}});
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->at("node"), "22.11.0");
  EXPECT_EQ(versions->at("path").rfind(ok.parent_path().string() + ":", 0), 0u) << versions->at("path");
  const std::pair<RuntimeVersionProbe, std::string> failures[] = {
      {{"uv", fails}, "runtime health check failed for uv: command exited with status exit code: 1"},
      {{"uv", err}, "runtime health check failed for uv: broken"},
  };
  for (const auto& [probe, message] : failures) {
    auto r = build_command_env(std::chrono::seconds(5), {probe, {"never", ok}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
  auto missing = build_command_env(std::chrono::seconds(5), {{"python", tmp.path() / "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("runtime health check failed for python: ", 0), 0u);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
  auto empty = build_command_env(std::chrono::seconds(5), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(RuntimeProbe, HangingProbeIsKilledAfterTheTimeout) {
  const fs::path hang = script("hang", "exec sleep 60");
  auto r = build_command_env(std::chrono::milliseconds(200), {{"node", hang}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime health check timed out for node after 200ms");
}

TEST_F(RuntimeProbe, MadeTreeIsReadyAndRunsTheImageNode) {
  const fs::path root = tmp.path() / "runtimes";
  ASSERT_TRUE(run({std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh", root.string(), "t1"}));
  auto layout = ManagedRuntimeLayout::create(root);
  ASSERT_TRUE(layout);
  EXPECT_EQ(read_file(root / "vostrand-primary-runtime/current"), "versions/t1");
  EXPECT_TRUE(is_managed_runtime_ready(*layout));
  auto resolved = resolve_managed_runtime_install(layout->bundle_dir());
  ASSERT_TRUE(resolved) << resolved.error().message();
  auto versions = build_command_env(std::chrono::seconds(5), {{"node", resolved->paths.node}, {"python", resolved->paths.python}});
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->at("node").rfind("v", 0), 0u);
  EXPECT_EQ(versions->at("python").rfind("Python 3", 0), 0u);
  const fs::path version_dir = layout->bundle_dir() / "versions/t1";
  EXPECT_TRUE(smoke_test_runtime_install(RuntimePlatform::LinuxX64, version_dir).has_value());
}

TEST_F(RuntimeProbe, ResolverErrors) {
  const fs::path bundle = tmp.path() / "bundle";
  auto rel = resolve_managed_runtime_install("relative");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "runtime dependency runtime_bundle_root must be absolute: relative");
  write_file(bundle / "current", "../escape");
  auto esc = resolve_managed_runtime_install(bundle);
  ASSERT_FALSE(esc);
  EXPECT_EQ(esc.error().message(), "runtime resolver is unavailable: runtime current pointer is invalid: ../escape");
  write_file(bundle / "current", "versions/1");
  auto missing = resolve_managed_runtime_install(bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "runtime dependency node is missing: " + (bundle / "versions/1/node/bin/node").string());
}

}  // namespace
