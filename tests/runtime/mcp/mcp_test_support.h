/*
 * Gives MCP tests a base fixture that owns a runtime and a temporary folder for each test. SetUp
 * starts the runtime, run() then drives a coroutine from the plain test body, and TearDown stops
 * it, so derived classes must finish their asynchronous cleanup before calling the base TearDown.
 */
#pragma once
// Runs MCP coroutines on a checked one-thread runtime and starts the Python fixture server.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/mcp/connection.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::runtime::mcp::testing {

inline std::string fixture_script() { return std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py"; }

// A file that cannot be opened gives an empty list, the same as an empty file.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    // Blocks the test thread until the task ends, so the runtime must already be started.
    return async::block_on(runtime_.executor(), std::move(task));
  }

  McpServerConfig fixture_config(std::string name, std::string mode = "normal") {
    // The paths are quoted because the endpoint is split into words; mode is not, so it must be a
    // single word.
    return {std::move(name), "stdio",
            "python3 '" + fixture_script() + "' --log '" + log_path().string() + "' --mode " + mode, std::nullopt};
  }
  SharedMcpConnection fixture_connection(std::string name, std::string mode = "normal") {
    return create_mcp_connection(fixture_config(std::move(name), std::move(mode)), nullptr, nullptr);
  }
  std::filesystem::path log_path() const { return dir_.path() / "fixture.log"; }
  std::vector<std::string> logged() const { return read_lines(log_path()); }

  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  tarvo::testing::TempDir dir_;
};

}  // namespace tarvo::runtime::mcp::testing
