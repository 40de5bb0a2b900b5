#pragma once
// Fake runtime tools with chosen descriptions, and a fixture that runs registry coroutines on a checked
// one-thread runtime against a fresh registry.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "llm/model_request.h"
#include "runtime/registry/tool_registry.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"

namespace tarvo::runtime::registry::testing {

// A tool whose name() and description differ on purpose: the registry must key by the description. The
// description yields to the runtime once before answering, as a real lookup would.
class FakeTool final : public tools::RuntimeTool {
 public:
  FakeTool(std::string described_as, std::string description = "fake tool",
           std::string own_name = "fake-own-name")
      : described_as_(std::move(described_as)),
        description_(std::move(description)),
        own_name_(std::move(own_name)) {}

  std::string name() const override { return own_name_ == "fake-own-name" ? described_as_ : own_name_; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry(described_as_, description_);
  }
  async::Task<tools::ToolCatalogEntryMeta> description(tools::ToolDescriptionContext context) const override {
    descriptions_asked_.fetch_add(1);
    last_context_agents_ = context.agents.size();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return tools::new_catalog_tool_entry(described_as_, description_);
  }
  async::Task<tools::ToolCallResult> call(nlohmann::json, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{};
  }

  int descriptions_asked() const { return descriptions_asked_.load(); }
  std::size_t last_context_agents() const { return last_context_agents_.load(); }

 private:
  std::string described_as_, description_, own_name_;
  mutable std::atomic<int> descriptions_asked_{0};
  mutable std::atomic<std::size_t> last_context_agents_{0};
};

class FakePluginTool final : public PluginTool {
 public:
  explicit FakePluginTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "plugin " + name_; }
  nlohmann::json input_schema() const override { return {{"type", "object"}, {"plugin", true}}; }

 private:
  std::string name_;
};

inline std::vector<std::string> names_of(const std::vector<llm::ToolDefinition>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d.name);
  return out;
}

inline const llm::ToolDefinition* find_definition(const std::vector<llm::ToolDefinition>& definitions,
                                                  std::string_view name) {
  for (const auto& d : definitions)
    if (d.name == name) return &d;
  return nullptr;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // Registers each tool through the registry's own operation.
  void register_tools(std::vector<SharedRuntimeTool> tools) {
    for (auto& tool : tools) run(register_runtime_tool(registry_, std::move(tool)));
  }
  // Puts a tool straight into the runtime tool map, past the catalog step.
  void insert_raw(std::string name, SharedRuntimeTool tool) {
    auto& map = registry_->runtime_tools.value;
    (void)insert_runtime_tool(map, std::move(name), std::move(tool));
  }

  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  SharedToolRegistry registry_ = std::make_shared<ToolRegistry>();
  tarvo::testing::ProcessLog log_{kRegistryLogTarget};
};

}  // namespace tarvo::runtime::registry::testing
