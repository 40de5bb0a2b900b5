#pragma once
// A user root and a workspace "My Project" under a temporary folder, the two memory tools over them and a
// runtime to call them on.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/memory/project_memory.h"
#include "runtime/tools/builtin/memory_tools.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::memory::testing {

namespace fs = std::filesystem;

class ProjectMemory : public ::testing::Test {
 protected:
  ProjectMemory() {
    fs::create_directories(base_ / "My Project");
    fs::create_directories(base_ / "用户");
    runtime_.start();
  }
  MemoryRecord record(std::string name, std::string description, std::string content = "body",
                      MemoryType type = MemoryType::Feedback) {
    return MemoryRecord{std::move(name), std::move(description), std::move(content), std::nullopt, type};
  }
  tools::ToolCallResult call(const tools::RuntimeTool& tool, nlohmann::json input) {
    return async::block_on(runtime_.executor(), tool.call(std::move(input), tools::ToolExecutionContext{}));
  }
  static std::string error(const tools::ToolCallResult& r) {
    return r ? std::string("(no error)") : tools::tool_error_text(r.error());
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  tarvo::testing::TempDir dir_;
  fs::path base_ = fs::canonical(dir_.path());
  fs::path root_ = base_ / "users" / "u1";
  fs::path workspace_ = base_ / "My Project";
  ProjectMemoryStore store_{root_, workspace_};
  tools::builtin::WriteMemoryTool write_{root_, workspace_};
  tools::builtin::SearchMemoryTool search_{root_, workspace_};
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};

}  // namespace tarvo::runtime::memory::testing
