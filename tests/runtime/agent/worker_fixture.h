/*
 * Runs worker tests against scripted model responses. Single events are combined into a stream,
 * which `answer` and `calls` close with the matching stop reason. ModelPeerTest owns the peer,
 * gateway, registries and runtime; the base fixture gives it a home folder, which its constructor
 * registers, and SetUp starts the runtime before registering the Read tool. Tests can then look at
 * the request bodies the peer received, the tool's call count, and the JSON lines written to disk.
 */
#pragma once
// Workers against a real model peer: the cloud fixture on loopback speaks the gateway's event stream, with
// scripts per test; a gateway over a fresh run registry; a tool registry holding a "Read" tool that answers
// what the test sets (or waits for its stop); and the helpers that script responses.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json.h"
#include "llm/gateway.h"
#include "runtime/worker/worker_mechanics.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/run/run_registry.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_result.h"
#include "storage/app_settings.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::agent::testing {

using nlohmann::json;
using test::GatewayEvent;
using test::GatewayScript;

inline GatewayEvent text_event(const std::string& delta) {
  return {"content.delta", json{{"delta", delta}}.dump()};
}
// Reports the same usage each time, 12 in and 3 out, so two finished responses amount to 24 and 6.
inline GatewayEvent completed_event(const std::string& stop) {
  return {"response.completed", json{{"stop_reason", stop}, {"usage", {{"input", 12}, {"output", 3}}}}.dump()};
}
inline GatewayEvent call_event(const std::string& id, const std::string& name, json arguments) {
  return {"tool_call.completed", json{{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments}}}}.dump()};
}
inline GatewayScript stream_of(std::vector<GatewayEvent> events) {
  GatewayScript s;
  s.events = std::move(events);
  return s;
}
inline GatewayScript answer(const std::string& text) { return stream_of({text_event(text), completed_event("end_turn")}); }
// Adds the closing event itself, so callers pass just the tool calls and any text before them; a
// second closing event would be one too many.
inline GatewayScript calls(std::vector<GatewayEvent> events) {
  events.push_back(completed_event("tool_use"));
  return stream_of(std::move(events));
}
// Text, then the stream stays open until the server stops.
inline GatewayScript hangs_after(const std::string& text) {
  // Leaves out the completed event, so the reader gets the text but no normal end of the response.
  GatewayScript s = stream_of({text_event(text)});
  s.stall_after_events = true;
  return s;
}

// "Read": answers the content the test set; a call whose input has "wait" waits for its stop first.
class ScriptedReadTool final : public tools::RuntimeTool {
 public:
  std::string name() const override { return "Read"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("Read", "reads a file");
  }
  // Claims concurrency for any input, so calls may overlap; the mutex and the atomic counter below
  // allow for that.
  bool is_concurrency_safe(const json&) const override { return true; }
  async::Task<tools::PermissionCheck> check_permissions(json, tools::ToolExecutionContext) const override {
    co_return std::nullopt;
  }
  async::Task<tools::ToolCallResult> call(json input, tools::ToolExecutionContext) const override {
    // Counted before the input is read, so a call that throws on a non-string `content` is
    // included.
    calls_.fetch_add(1);
    std::string content;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock, which is released before the result is built, so the test can
      // change the content while calls are running.
      content = content_;
    }
    // Content in the input wins over the stored text, which lets parallel calls return different
    // answers: {"content":"x"} answers "x".
    if (input.is_object() && input.contains("content")) content = input["content"].get<std::string>();
    co_return tools::tool_result_ok("Read", content, json::object());
  }
  void set_content(std::string content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
  }
  int calls() const { return calls_.load(); }

 private:
  mutable std::mutex mutex_;
  std::string content_ = "the file's text";
  mutable std::atomic<int> calls_{0};
};

inline storage::AppSettings fixture_settings() {
  auto s = storage::default_app_settings();
  s.primary_api_key = "sk-setting";
  s.cloud_model = "cloud-hint";
  return s;
}

// Reads the file afresh each time; a missing file gives an empty list. Lines that do not parse are
// skipped, but a parsed line must be an object, because `value` throws on other JSON types.
inline std::vector<json> metrics_named(const std::string& event) {
  std::vector<json> out;
  std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto j = parse_json(line);
    if (j && j->value("event", "") == event) out.push_back(*j);
  }
  return out;
}

// Skips unparsable lines, such as a half-written last one, so the size counts records rather than
// lines.
inline std::vector<json> jsonl(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = parse_json(line);
    if (j) out.push_back(*j);
  }
  return out;
}

// The model peer, the gateway and the runtime of one test.
class ModelPeerTest : public tarvo::testing::FreshHomeTest {
 protected:
  ModelPeerTest() {
    storage::register_data_home_dir(tarvo_home());
    tools::install_builtin_tool_catalog();
    // Shares one registry object with the gateway, so tests look at the same runs the gateway
    // works with.
    gateway->run_registry = runs;
  }
  void SetUp() override {
    rt.start();
    run(registry::register_runtime_tool(tool_registry, read_tool));
  }
  void TearDown() override {
    // Stopped before the runtime, because this ends streams held open by `hangs_after` that a task
    // may still be reading.
    cloud.server().stop();
    rt.stop();
  }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt.executor(), std::move(task));
  }
  void run(async::Task<void> task) { async::block_on(rt.executor(), std::move(task)); }
  json request_body(std::size_t i) const {
    auto bodies = cloud.gateway_bodies();
    // Null for a request that was not made, so a test fails on its comparison instead of reading
    // past the end.
    return i < bodies.size() ? bodies[i] : json();
  }

  test::CloudFixture cloud;
  // Needs the address of `cloud`, so it must be declared after it; it is also destroyed first,
  // while the peer still exists.
  test::ScopedCloudEnv env{cloud.base_url()};
  std::shared_ptr<llm::LlmGateway> gateway = std::make_shared<llm::LlmGateway>();
  std::shared_ptr<run::RuntimeRunRegistry> runs = std::make_shared<run::RuntimeRunRegistry>();
  std::shared_ptr<registry::ToolRegistry> tool_registry = std::make_shared<registry::ToolRegistry>();
  std::shared_ptr<ScriptedReadTool> read_tool = std::make_shared<ScriptedReadTool>();
  // Declared last and so destroyed first, while the objects its tasks use are still alive.
  async::Runtime rt{test::checked_runtime_options()};
};

}  // namespace tarvo::runtime::agent::testing
