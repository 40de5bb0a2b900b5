/*
 * Checks how a stdio endpoint string turns into an argument list and an environment list. Two
 * tables drive the word splitter and the placeholder expander on their own, and the last test
 * sends a whole server config through the launch plan. A fake resolver with fixed /rt/ paths
 * replaces the managed runtimes, so the wanted strings do not depend on what the machine has
 * installed.
 */
#include <gtest/gtest.h>

#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/mcp/launch.h"

namespace tarvo::runtime::mcp {
namespace {

using Words = std::vector<std::string>;

// Outside quotes a backslash is dropped and the next character kept, so C:\Tools loses its
// backslash and C:\\Tools keeps one; inside single quotes backslashes stay. Touching pieces join
// ('it''s' gives its), an empty quoted word vanishes, and a lone backslash at the end is kept.
TEST(McpLaunch, SplitTable) {
  struct Case {
    std::string endpoint;
    tl::expected<Words, std::string> want;
  };
  const std::vector<Case> cases = {
      {"npx -y some-server", Words{"npx", "-y", "some-server"}},
      {R"('C:\Tools\srv.exe' --flag)", Words{R"(C:\Tools\srv.exe)", "--flag"}},
      {R"(C:\Tools\srv.exe --flag)", Words{"C:Toolssrv.exe", "--flag"}},
      {R"(C:\\Tools\\srv.exe)", Words{R"(C:\Tools\srv.exe)"}},
      {"echo 'it''s'", Words{"echo", "its"}},
      {"run '' x", Words{"run", "x"}},
      {"tool \\", Words{"tool", "\\"}},
      {R"(a\"b)", Words{"a\"b"}},
      {R"(a\ b)", Words{"a b"}},
      {R"("x \" y" z)", Words{"x \" y", "z"}},
      {"a\xE3\x80\x80" "b", Words{"a", "b"}},  // ideographic space separates too
      {"tool 'abc", tl::unexpected<std::string>("stdio endpoint command has an unterminated quote")},
      {"   ", tl::unexpected<std::string>("stdio endpoint command is empty")},
      {"'' \"\"", tl::unexpected<std::string>("stdio endpoint command is empty")},
  };
  for (const auto& c : cases) EXPECT_EQ(split_stdio_command(c.endpoint), c.want) << c.endpoint;
}

class CountingResolver final : public managed_runtimes::ManagedRuntimeResolver {
 public:
  tl::expected<managed_runtimes::ManagedRuntimePaths, managed_runtimes::RuntimeDependencyError> resolve() const override {
    ++calls;
    managed_runtimes::ManagedRuntimePaths p;
    p.python = "/rt/python/bin/python3";
    p.node = "/rt/node/bin/node";
    p.npm = "/rt/node/bin/npm";
    p.npx = "/rt/node/bin/npx";
    p.uv = "/rt/uv/uv";
    p.uvx = "/rt/uv/uvx";
    return p;
  }
  // Mutable because resolve() is const in the interface.
  mutable int calls = 0;
};

TEST(McpLaunch, PlaceholderTable) {
  CountingResolver resolver;
  struct Case {
    std::string word;
    bool with_resolver;
    tl::expected<std::string, std::string> want;
  };
  // Text outside a placeholder is copied as it is: the slash after python3 meets the one that
  // starts /rt/uv/uv, hence the double slash. Names are case-sensitive, a foreign prefix passes
  // through untouched, and the unclosed case reports the text from "${" on, without the leading
  // "a".
  const std::vector<Case> cases = {
      {"${vostrand.node}", true, std::string("/rt/node/bin/node")},
      {"--x=${vostrand.python}/${vostrand.uv}", true, std::string("--x=/rt/python/bin/python3//rt/uv/uv")},
      {"${other.node}", true, std::string("${other.node}")},
      {"${vostrand.Node}", true, tl::unexpected<std::string>("unknown MCP stdio runtime placeholder: ${vostrand.Node}")},
      {"${vostrand.}", true, tl::unexpected<std::string>("unknown MCP stdio runtime placeholder: ${vostrand.}")},
      {"a${vostrand.node", true, tl::unexpected<std::string>("invalid MCP stdio runtime placeholder: ${vostrand.node")},
      {"${vostrand.node}", false,
       tl::unexpected<std::string>("MCP stdio runtime placeholder ${vostrand.node} requires a RuntimeResolver")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_runtime_placeholders(c.word, c.with_resolver ? &resolver : nullptr), c.want) << c.word;
  // The table rows have already raised the counter, so it must start again from zero for the exact
  // count below.
  resolver.calls = 0;
  ASSERT_TRUE(expand_runtime_placeholders("${vostrand.npx}:${vostrand.uvx}", &resolver));
  EXPECT_EQ(resolver.calls, 2) << "one resolver call per placeholder";
}

TEST(McpLaunch, EnvironmentOrder) {
  CountingResolver resolver;
  McpServerConfig config{"s", "stdio", "${vostrand.node} srv.js",
                         std::map<std::string, std::string>{{"PYTHONUTF8", "0"}}};
  auto off = plan_stdio_launch(config, false, &resolver);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->argv, (Words{"/rt/node/bin/node", "srv.js"}));
  for (const auto& [k, v] : off->env) EXPECT_NE(k, "NODE_PATH") << "no managed env while switched off";
  // Guards the indexing below: two defaults plus the one configured variable make at least three
  // entries.
  ASSERT_GE(off->env.size(), 3u);
  EXPECT_EQ(off->env[0], (std::pair<std::string, std::string>{"PYTHONIOENCODING", "utf-8"}));
  EXPECT_EQ(off->env[1], (std::pair<std::string, std::string>{"PYTHONUTF8", "1"}));
  // The list keeps both PYTHONUTF8 entries, the default "1" at index 1 and the configured "0" at
  // the end, so precedence rests on order alone.
  EXPECT_EQ(off->env.back(), (std::pair<std::string, std::string>{"PYTHONUTF8", "0"})) << "env_vars win";
  auto on = plan_stdio_launch(config, true, &resolver);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->env.front().first, "PATH");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(on->env.front().second.rfind("/rt/", 0), 0u) << on->env.front().second;
}

}  // namespace
}  // namespace tarvo::runtime::mcp
