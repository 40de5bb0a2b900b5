/*
 * Gives the team tool tests their shared ground and a few helpers for reading results back. The
 * constructor fills the context with ids, the conversation folder and the registries; the runtime
 * starts in `SetUp` and stops in `TearDown`, so calls belong in between. Tests see the effects of
 * a call through the same registry pointers that the context was given, and through the files on
 * disk.
 */
#pragma once
// Real team registries, a temporary conversation folder holding a conv.json, and a one-thread runtime with
// the stall detector on, for driving the team tools' calls.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "common/json.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_registries.h"
#include "runtime/tools/runtime_tool.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::team::testing {

// A file that is missing or cannot be opened reads as an empty string, so tests that need it to
// exist must check for that.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TeamFixture : public ::testing::Test {
 protected:
  TeamFixture() : rt(test::checked_runtime_options()) {
    // The data home is shared by the whole test program, while the conversation folder below
    // belongs to a single fixture.
    storage::register_data_home_dir(tarvo::testing::program_test_home().tarvo_home());
    std::filesystem::create_directories(conv_dir);
    // Starts without an `activeTeamName`, so tests can tell a key never written from one set to
    // null.
    std::ofstream(conv_dir / "conv.json", std::ios::binary) << R"({"id":"conv-1","title":"T"})";
    context.conversation_id = "conv-1";
    context.run_id = "run-1";
    context.tool_call_id = "call-1";
    context.cancellation = cancellation::new_cancellation_handle();
    context.conversation_dir = conv_dir;
    context = with_ltr_registries(std::move(context), teams, names, inboxes);
    context = with_lead_idle(std::move(context), lead_idle);
    context = with_cancellation_registry(std::move(context), cancellations);
  }
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    // Blocks the test's thread until the task ends, which requires a started runtime.
    return async::block_on(rt.executor(), std::move(task));
  }
  // One tool call on the runtime (defined apart, so a test that only calls tools needs no coroutine headers).
  ToolCallResult call(const RuntimeTool& tool, nlohmann::json input);
  ToolCallResult call_in(const RuntimeTool& tool, nlohmann::json input, ToolExecutionContext ctx);
  std::string conv_json() const { return read_all(conv_dir / "conv.json"); }

  // Must be declared before `conv_dir`, whose initializer uses its path; members are initialized
  // in the order of declaration.
  tarvo::testing::TempDir temp;
  std::filesystem::path conv_dir = temp.path() / "conv-1";
  std::shared_ptr<runtime::agent::TeamRegistry> teams = std::make_shared<runtime::agent::TeamRegistry>();
  std::shared_ptr<runtime::agent::AgentNameRegistry> names = std::make_shared<runtime::agent::AgentNameRegistry>();
  std::shared_ptr<runtime::agent::InboxRegistry> inboxes = std::make_shared<runtime::agent::InboxRegistry>();
  std::shared_ptr<runtime::agent::TeammateCancellationRegistry> cancellations = std::make_shared<runtime::agent::TeammateCancellationRegistry>();
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle = std::make_shared<runtime::agent::LeadIdleSupervisor>();
  ToolExecutionContext context;
  // Declared last and therefore destroyed first, while the registries and the context still exist.
  async::Runtime rt;
};

// The diagnostic entries of one tool call id, in file order, each as
// "event teamName=… agentId=… ok=… payload" (absent fields left out), so a test compares whole lines.
inline std::vector<std::string> diagnostics_of(const std::string& tool_call_id) {
  std::vector<std::string> out;
  std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
  for (std::string line; std::getline(in, line);) {
    // The log is shared by all tests of the program, so a test needs a call id of its own. Lines
    // that do not parse are passed over.
    auto record = parse_json(line);
    if (!record || record->value("toolCallId", "") != tool_call_id) continue;
    std::string shown = record->value("event", "");
    // Strings appear without quotes and other values as JSON, for example `teamName=alpha
    // ok=true`; a null field is treated like an absent one.
    for (const char* key : {"teamName", "agentId", "ok"})
      if (record->contains(key) && !(*record)[key].is_null())
        shown += std::string(" ") + key + "=" +
                 ((*record)[key].is_string() ? (*record)[key].get<std::string>() : (*record)[key].dump());
    if (record->contains("payload")) shown += " " + (*record)["payload"].dump();
    out.push_back(shown);
  }
  return out;
}

// Returns a fixed text on success, so that comparing with an expected error fails readably instead
// of reading an error that is not there.
inline std::string error_text(const ToolCallResult& result) {
  return result ? std::string("(success)") : tool_error_text(result.error());
}

}  // namespace tarvo::runtime::tools::builtin::team::testing
