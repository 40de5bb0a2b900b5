/*
 * Checks how the locations of managed runtimes turn into environment variables for a skill's
 * commands. A fake resolver hands over either a fixed set of paths or an error, and the function
 * under test must pass the error on or build PATH followed by three Node variables. The managed
 * directories go before the PATH given by the caller, or before the process's own when that
 * argument is left out.
 */
#include "runtime/tools/builtin/skill_command_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin {
namespace {

using managed_runtimes::ManagedRuntimePaths;
using managed_runtimes::RuntimeDependencyError;

class FakeResolver final : public managed_runtimes::ManagedRuntimeResolver {
 public:
  // Holds the answer to return, success or failure, so no runtime has to be installed.
  explicit FakeResolver(tl::expected<ManagedRuntimePaths, RuntimeDependencyError> answer)
      : answer_(std::move(answer)) {}
  tl::expected<ManagedRuntimePaths, RuntimeDependencyError> resolve() const override { return answer_; }

 private:
  tl::expected<ManagedRuntimePaths, RuntimeDependencyError> answer_;
};

// Eight paths but only three program directories: node, npm and npx share one, and so do uv and
// uvx. PATH must therefore name three entries, not six.
ManagedRuntimePaths runtimes() {
  ManagedRuntimePaths p;
  p.node = "/rt/node/bin/node";
  p.npm = "/rt/node/bin/npm";
  p.npx = "/rt/node/bin/npx";
  p.python = "/rt/python/bin/python3";
  p.uv = "/rt/uv/uv";
  p.uvx = "/rt/uv/uvx";
  p.node_modules = "/rt/node/lib/node_modules";
  p.python_site_packages = "/rt/python/lib/site-packages";
  return p;
}

TEST(SkillSubstitution, CommandEnvironmentOverTheResolver) {
  const RuntimeDependencyError missing{RuntimeDependencyError::Kind::Missing, "node", "/rt/node/bin/node"};
  auto failed = skill_command_env(FakeResolver(tl::unexpected(missing)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), missing.message());

  const ShellCommandEnv tail = {{"NODE_PATH", "/rt/node/lib/node_modules"},
                                {"npm_config_prefix", "/rt/node"},
                                {"npm_config_cache", "/rt/node/.npm-cache"}};
  auto alone = skill_command_env(FakeResolver(runtimes()), std::nullopt);
  ASSERT_TRUE(alone);
  // PATH plus the three entries of tail; the order is checked as well, with PATH first.
  ASSERT_EQ(alone->size(), 4u);
  EXPECT_EQ(alone->at(0), (std::pair<std::string, std::string>{"PATH", "/rt/node/bin:/rt/python/bin:/rt/uv"}));
  EXPECT_EQ(ShellCommandEnv(alone->begin() + 1, alone->end()), tail);
  // "/rt/uv/" differs from the managed "/rt/uv" only by its trailing slash, so it is dropped as a
  // duplicate, while /usr/bin and /bin keep their order behind the managed directories.
  auto joined = skill_command_env(FakeResolver(runtimes()), "/usr/bin:/rt/uv/:/bin");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->at(0).second, "/rt/node/bin:/rt/python/bin:/rt/uv:/usr/bin:/bin");
  // This program's own PATH when none is given.
  const char* own = std::getenv("PATH");
  // Leaving the argument out differs from passing nullopt: the first reads the process's PATH, the
  // second means there is none to append.
  auto inherited = skill_command_env(FakeResolver(runtimes()));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(*inherited, *skill_command_env(FakeResolver(runtimes()), own ? std::optional<std::string>(own) : std::nullopt));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
