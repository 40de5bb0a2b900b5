#pragma once
// A user root and a workspace "My Project" under a temporary folder and the project memory store over
// them (the memory tools' tests add the tools and a runtime to call them on).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "runtime/memory/project_memory.h"
#include "support/test_home.h"

namespace tarvo::runtime::memory::testing {

namespace fs = std::filesystem;

class ProjectMemory : public ::testing::Test {
 protected:
  ProjectMemory() {
    fs::create_directories(base_ / "My Project");
    fs::create_directories(base_ / "用户");
  }
  MemoryRecord record(std::string name, std::string description, std::string content = "body",
                      MemoryType type = MemoryType::Feedback) {
    return MemoryRecord{std::move(name), std::move(description), std::move(content), std::nullopt, type};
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
};

}  // namespace tarvo::runtime::memory::testing
