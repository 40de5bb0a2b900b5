#pragma once
// A sub-agent's own model loop: from its task prompt to its final answer, with its whitelisted tools, its
// transcript, its invocation record and its result envelope. It never talks to the user: permission asks
// end the run and go back to the parent, questions for the user are refused to the model.
//
//   LauncherServices launch;
//   launch.worker = make_subagent_worker(SubagentWorkerServices{stores, tool_build});
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/worker/worker_mechanics.h"
#include "runtime/events/subagent_envelope.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "runtime/agent/spawn_launcher.h"

namespace tarvo::runtime::worker {

// What a sub-agent's tools and records are built from beside its launch setup.
struct SubagentWorkerServices {
  // The invocation records and transcripts; none: an in-memory pair for each run.
  std::shared_ptr<runtime::agent::AgentStores> stores;
  // The services the worker's tool set is built from; its tool registry is the setup's.
  runtime::tools::ToolBuildContext tool_build;
  std::shared_ptr<WorkerProgressSink> progress;
};

// The launcher's worker function over `services`.
agent::SubagentWorkerFn make_subagent_worker(SubagentWorkerServices services);

async::Task<Result<agent::SubagentRunOutput>> run_subagent_worker(
    agent::SubagentWorkerSetup setup, std::shared_ptr<const SubagentWorkerServices> services);

// The files one tool result names: its own file (already a full path), then "File: ", "**File**: " and
// "- **File**: " lines with an absolute path, then "/generated/" words of lines that mention ".json";
// each at most once, in order of discovery.
std::vector<std::string> detect_result_files(const std::string& content,
                                             const std::optional<std::string>& own_file);

// The last 16 entries, each content cut to at most 800 bytes at a character boundary.
std::vector<events::SubAgentTranscriptEntry> transcript_snapshot(const std::vector<events::SubAgentTranscriptEntry>& entries);

}  // namespace tarvo::runtime::worker
