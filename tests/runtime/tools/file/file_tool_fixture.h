#pragma once
// A workspace folder with a capability context over it, a read-state cache, and a runtime to run tool
// calls on.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/runtime_tool.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::file::testing {

class FileToolFixture : public ::testing::Test {
 protected:
  FileToolFixture() : workspace_(std::filesystem::canonical(dir_.path())) {
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    capability_ = capability;
    context_.capability_context = capability_;
    context_.file_state_cache = new_file_state_cache();
    runtime_.start();
  }

  std::filesystem::path put(const std::string& relative, const std::string& bytes) {
    const auto path = workspace_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ToolCallResult call(const RuntimeTool& tool, nlohmann::json input);
  // Changes what the capability context holds (a fresh copy, as the turn would build one).
  template <class F>
  void with_capability(F change) {
    auto copy = std::make_shared<CapabilityContext>(*capability_);
    change(*copy);
    capability_ = copy;
    context_.capability_context = capability_;
  }

  tarvo::testing::TempDir dir_;
  std::filesystem::path workspace_;
  std::shared_ptr<const CapabilityContext> capability_;
  ToolExecutionContext context_;
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};

inline std::string error_text(const ToolCallResult& result) {
  return result ? std::string("(no error)") : tool_error_text(result.error());
}

}  // namespace tarvo::runtime::tools::file::testing
