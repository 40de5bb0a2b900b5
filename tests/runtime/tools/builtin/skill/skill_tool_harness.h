#pragma once
// The skill tools against real skill folders: a temporary user skills root and shared root with SKILL.md
// files, a skill registry scanned from them, a disabled list in a real skillsConfig.json, a refresher
// that rescans the roots (counting its calls), and a runtime to run calls on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/loader.h"
#include "plugin/skill/registry.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/tool_context.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::skill::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// skillsConfig.json in a folder of the test.
class FileEnablementStore final : public plugin::skill::SkillEnablementStore {
 public:
  explicit FileEnablementStore(fs::path path) : path_(std::move(path)) {}
  Result<fs::path> config_path() const override { return path_; }
  Status save(const std::set<std::string>& ids) const override {
    std::ofstream(path_, std::ios::trunc) << json{{"disabledSkillIds", ids}}.dump(2);
    return {};
  }

 private:
  fs::path path_;
};

// Rescans the harness's roots into the registry, as the host's refresher does; or fails with a set text.
class ScanRefresher final : public SkillRegistryRefresher {
 public:
  ScanRefresher(plugin::skill::SharedSkillRegistry registry, std::vector<plugin::skill::SkillRoot> roots)
      : registry_(std::move(registry)), roots_(std::move(roots)) {}
  Status refresh() override {
    ++calls;
    if (!failure.empty()) return fail(failure);
    auto scanned = plugin::skill::scan_skill_dir(roots_);
    if (!scanned) return fail("load_skill_roots failed: " + scanned.error().full_text());
    std::lock_guard lock(registry_->mutex);
    registry_->index = std::move(*scanned);
    return {};
  }
  std::atomic<int> calls{0};
  std::string failure;

 private:
  plugin::skill::SharedSkillRegistry registry_;
  std::vector<plugin::skill::SkillRoot> roots_;
};

class SkillHarness : public tarvo::testing::FreshHomeTest {
 protected:
  SkillHarness()
      : user_root_(fs::canonical(user_dir_.path())),
        shared_root_(fs::canonical(shared_dir_.path())),
        enablement_(std::make_shared<FileEnablementStore>(fs::canonical(config_dir_.path()) / "skillsConfig.json")) {
    runtime_.start();
    refresher_ = std::make_shared<ScanRefresher>(registry_, roots());
    context_.conversation_id = "conv-skill";
    context_.tool_call_id = "call-7";
    context_.cancellation = cancellation::new_cancellation_handle();
  }
  ~SkillHarness() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  std::vector<plugin::skill::SkillRoot> roots() const {
    return {{user_root_, plugin::skill::SkillScope::User}, {shared_root_, plugin::skill::SkillScope::Global}};
  }

  // Writes root/folder/SKILL.md; `extra` goes into the front matter as it stands.
  static fs::path write_skill(const fs::path& root, const std::string& folder, const std::string& name,
                              const std::string& description, const std::string& body,
                              const std::string& extra = "") {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "SKILL.md", std::ios::trunc)
        << "---\nname: " << name << "\ndescription: " << description << "\n"
        << extra << "---\n"
        << body;
    return root / folder;
  }
  fs::path user_skill(const std::string& folder, const std::string& description = "does things",
                      const std::string& body = "Body of the skill.", const std::string& extra = "") {
    return write_skill(user_root_, folder, folder, description, body, extra);
  }

  // Rescans the roots into the registry now.
  void scan() {
    auto scanned = plugin::skill::scan_skill_dir(roots());
    ASSERT_TRUE(scanned) << scanned.error().full_text();
    std::lock_guard lock(registry_->mutex);
    registry_->index = std::move(*scanned);
  }
  void disable(const std::set<std::string>& ids) { ASSERT_TRUE(enablement_->save(ids)); }
  std::set<std::string> stored_disabled() const { return plugin::skill::read_disabled_skill_ids(*enablement_); }

  tarvo::testing::TempDir user_dir_;
  tarvo::testing::TempDir shared_dir_;
  tarvo::testing::TempDir config_dir_;
  fs::path user_root_;
  fs::path shared_root_;
  plugin::skill::SharedSkillRegistry registry_ = std::make_shared<plugin::skill::SkillRegistry>();
  std::shared_ptr<FileEnablementStore> enablement_;
  std::shared_ptr<ScanRefresher> refresher_;
  async::Runtime runtime_{test::checked_runtime_options()};
  ToolExecutionContext context_;
};

}  // namespace tarvo::runtime::tools::builtin::skill::testing
