#pragma once
// Where the npm MCP reference servers of the tests are: installed into the build from the tree's lockfile
// when the build has -DTARVO_TEST_MCP_NPM=ON (or found under $TARVO_TEST_MCP_PREFIX). With that option on,
// a missing install fails the tests that need it instead of skipping them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace tarvo::test {

inline std::optional<std::filesystem::path> npm_mcp_prefix() {
  if (const char* env = std::getenv("TARVO_TEST_MCP_PREFIX"); env && *env) return std::filesystem::path(env);
#ifdef TARVO_TEST_MCP_REQUIRED
  return tarvo::testing::built_program("test-mcp");
#else
  return std::nullopt;
#endif
}

inline bool npm_mcp_required() {
#ifdef TARVO_TEST_MCP_REQUIRED
  return true;
#else
  return false;
#endif
}

inline bool program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// The entry script of one server ("everything", "filesystem"), or why it cannot be run.
struct NpmMcpServer {
  std::filesystem::path script;
  std::string missing;  // empty when the server can be started
};

inline NpmMcpServer npm_mcp_server(std::string_view name) {
  NpmMcpServer out;
  auto prefix = npm_mcp_prefix();
  if (!prefix) {
    out.missing = "npm MCP servers not configured: build with -DTARVO_TEST_MCP_NPM=ON or set TARVO_TEST_MCP_PREFIX";
    return out;
  }
  out.script = *prefix / "node_modules/@modelcontextprotocol" / ("server-" + std::string(name)) / "dist/index.js";
  if (!std::filesystem::exists(out.script))
    out.missing = "npm MCP server " + std::string(name) + " not installed under " + prefix->string() +
                  " (the test_mcp_npm target installs it from tests/fixtures/mcp/npm/package-lock.json)";
  else if (!program_on_path("node"))
    out.missing = "node is not on PATH";
  return out;
}

}  // namespace tarvo::test

// Skips the test when the server is missing, or fails it when the build asked for the servers.
#define TARVO_NEED_NPM_MCP(server)                                   \
  do {                                                               \
    if (!(server).missing.empty()) {                                 \
      if (::tarvo::test::npm_mcp_required()) FAIL() << (server).missing; \
      GTEST_SKIP() << (server).missing;                              \
    }                                                                \
  } while (0)
