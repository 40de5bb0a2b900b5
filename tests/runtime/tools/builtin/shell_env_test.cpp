/*
 * Checks the environment that shell commands receive: managed runtime folders placed ahead of the
 * host's PATH, the Node and npm variables, and the trace ids of the current span. One test calls
 * the builder directly with made-up paths. Others run real commands through the fixture with a
 * resolver that gives a fixed answer, either paths or an error, or with no resolver at all. The
 * trace test starts its own child process instead.
 */
#include "runtime/tools/builtin/shell_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_context.h"
#include "shell_fixture.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ShellEnv = shell_test::ShellFixture;

using managed_runtimes::ManagedRuntimePaths;
using managed_runtimes::RuntimeDependencyError;

// Lays out a runtime below `root` with node, npm and npx sharing one folder, so the three can add
// only one PATH entry. No files are created; the paths are plain text to the builder.
ManagedRuntimePaths paths_under(const std::string& root) {
  ManagedRuntimePaths p;
  p.node = root + "/node/bin/node";
  p.npm = root + "/node/bin/npm";
  p.npx = root + "/node/bin/npx";
  p.python = root + "/python/bin/python3";
  p.uv = root + "/uv/uv";
  p.uvx = root + "/uv/uvx";
  p.node_modules = root + "/node/lib/node_modules";
  p.python_site_packages = root + "/python/lib/site-packages";
  return p;
}

// The marker "<absent>" keeps a missing variable apart from one that is set to an empty string.
std::string value_of(const ShellCommandEnv& env, const std::string& name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return "<absent>";
}

TEST_F(ShellEnv, PathOrderDeduplicationAndNpmFolders) {
  struct Case {
    const char* name;
    ManagedRuntimePaths paths;
    std::optional<std::string> host;
    std::string path;
    std::string prefix;
  };
  ManagedRuntimePaths same_folder = paths_under("/rt");
  // uvx stays in /rt/uv, yet the expected PATH lacks that folder: only uv's own location
  // contributes an entry.
  same_folder.uv = "/rt/node/bin/uv";
  ManagedRuntimePaths flat = paths_under("/rt");
  // Both layouts, lib/node_modules and node_modules directly in the Node folder, must give the npm
  // prefix /rt/node.
  flat.node_modules = "/rt/node/node_modules";
  ManagedRuntimePaths bare = paths_under("/rt");
  bare.python = "python3";  // no folder: contributes nothing
  ManagedRuntimePaths colon = paths_under("/rt");
  // A colon separates PATH entries, so a folder with one in its name would be read as two. It is
  // reported in `dropped` and the other entries stay.
  colon.python = "/odd:dir/python3";
  // In the first case the host's "/rt/node/bin/" counts as the managed folder despite its trailing
  // slash, so it goes, while /usr/bin and /bin keep their order.
  const Case cases[] = {
      {"managed first, the host's copy of a managed folder dropped", paths_under("/rt"),
       "/usr/bin:/rt/node/bin/:/bin", "/rt/node/bin:/rt/python/bin:/rt/uv:/usr/bin:/bin", "/rt/node"},
      {"no host PATH", paths_under("/rt"), std::nullopt, "/rt/node/bin:/rt/python/bin:/rt/uv", "/rt/node"},
      {"two executables in one folder", same_folder, "/usr/bin", "/rt/node/bin:/rt/python/bin:/usr/bin",
       "/rt/node"},
      {"node_modules directly in the Node folder", flat, "", "/rt/node/bin:/rt/python/bin:/rt/uv",
       "/rt/node"},
      {"an executable without a folder", bare, "/bin", "/rt/node/bin:/rt/uv:/bin", "/rt/node"},
      {"an entry that cannot be joined is left out alone", colon, "/bin", "/rt/node/bin:/rt/uv:/bin",
       "/rt/node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> dropped;
    auto env = build_shell_command_env(c.paths, c.host, &dropped);
    // Exactly four variables are expected, in a fixed order.
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].first, "PATH");
    EXPECT_EQ(env[1].first, "NODE_PATH");
    EXPECT_EQ(env[2].first, "npm_config_prefix");
    EXPECT_EQ(env[3].first, "npm_config_cache");
    EXPECT_EQ(value_of(env, "PATH"), c.path);
    EXPECT_EQ(value_of(env, "NODE_PATH"), c.paths.node_modules.string());
    EXPECT_EQ(value_of(env, "npm_config_prefix"), c.prefix);
    EXPECT_EQ(value_of(env, "npm_config_cache"), c.prefix + "/.npm-cache");
    // The expected count hangs on the wording of the case name, so renaming the colon case changes
    // what is checked.
    EXPECT_EQ(dropped.size(), std::string(c.name).find("cannot be joined") != std::string::npos ? 1u : 0u);
  }
}

// Answers each resolve() with the stored value, which lets a test choose between a set of paths
// and a resolution error without an installed runtime.
class FixedResolver final : public managed_runtimes::ManagedRuntimeResolver {
 public:
  explicit FixedResolver(tl::expected<ManagedRuntimePaths, RuntimeDependencyError> answer)
      : answer_(std::move(answer)) {}
  tl::expected<ManagedRuntimePaths, RuntimeDependencyError> resolve() const override { return answer_; }

 private:
  tl::expected<ManagedRuntimePaths, RuntimeDependencyError> answer_;
};

TEST_F(ShellEnv, ManagedFoldersComeFirstInTheChild) {
  // ${PATH%%:*} removes everything from the first colon on, leaving only the first entry.
  auto r = request("printf '%s|%s|%s' \"${PATH%%:*}\" \"$NODE_PATH\" \"$npm_config_cache\"");
  r.resolver = std::make_shared<FixedResolver>(paths_under("/opt/managed"));
  auto out = run(std::move(r));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->content,
            "/opt/managed/node/bin|/opt/managed/node/lib/node_modules|/opt/managed/node/.npm-cache");
}

TEST_F(ShellEnv, WithoutResolverTheInheritedPathStays) {
  auto out = run(request("printf '%s' \"$PATH\""));
  ASSERT_TRUE(out) << out.error().message();
  // The child must see the very PATH of the test process, with nothing put in front.
  EXPECT_EQ(out->content, std::getenv("PATH"));
}

TEST_F(ShellEnv, ResolverFailureStopsBeforeAnythingStarts) {
  tarvo::testing::ProcessLog log("app_lib::runtime::tools::builtin::shell_common");
  auto r = request("touch started");
  r.resolver = std::make_shared<FixedResolver>(tl::unexpected(
      RuntimeDependencyError{RuntimeDependencyError::Kind::Missing, "node", "/opt/managed/node/bin/node"}));
  auto out = run(std::move(r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "managed runtime is unavailable: runtime dependency node is missing: /opt/managed/node/bin/node");
  // The command would have created this file in its working folder, so its absence shows that the
  // shell never ran it.
  EXPECT_FALSE(fs::exists(workspace_ / "started"));

  // Parsing the whole file as one document also proves that there is a single record, since a
  // second one would be a parse error.
  auto record = nlohmann::json::parse(metrics());
  EXPECT_EQ(record["event"], "runtime.env_injection.completed");
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["level"], "error");
  EXPECT_EQ(record["runId"], "run-1");
  EXPECT_EQ(record["error"], "runtime dependency node is missing: /opt/managed/node/bin/node");
  // The json type sorts its keys, so the dumped text is stable. Both flags are true although
  // request() sets the two flags in its ids to false.
  EXPECT_EQ(record["payload"].dump(),
            R"({"managedRuntimeEnabled":true,"outcome":"resolution_failed","runtimeResolverPresent":true})");
  auto lines = log.messages_with("[runtime-diagnostic] event=runtime.env_injection.completed ok=false");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("conversation_id=conv-1 run_id=run-1 tool_call_id=call-1 error=runtime dependency node"),
      std::string::npos)
      << lines[0];
}

TEST_F(ShellEnv, TraceIdsOfTheCurrentSpan) {
  tarvo::testing::ProcessLog log;  // installs the process logger, without which spans are inert
  auto span = logging::log_context::turn_span();
  // `entered` must live until the end of the test: the span is current only while it is held, and
  // both the expected ids and the injected ones come from the current span.
  auto entered = span.enter();
  auto trace = logging::current_trace_context();
  ASSERT_TRUE(trace);
  platform::Command command("/bin/sh");
  command.args({"-c", "printf '%s %s' \"$TRACE_ID\" \"$SPAN_ID\""});
  // The variables have to be set before output() starts the child, which expands them itself.
  inject_trace_env(command);
  auto out = command.output();
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->out, trace->trace_id + " " + trace->span_id);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
