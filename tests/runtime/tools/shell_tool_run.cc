// shell_tool_run: runs PowerShell, TaskOutput and TaskStop calls in one process and prints one compact line
// per call: {"content","data","is_error"} or {"error": display text}.
//
//   shell_tool_run --workspace W --conversation-dir D [--wait-ms N] TOOL JSON [TOOL JSON]...
//
// The PowerShell tool runs with background services, the bash stand-in as its shell and the parent run id
// "run-1". A literal @last_task_id in a later JSON is replaced by the id of the last background reply. With
// --wait-ms it then waits (at most N ms) for the running tasks to end and prints each queued notification
// as {"notification": text} and each task status event as {"status_event": {...}}. The pseudo tool
// Wait {"ms": N} pauses between calls and prints nothing.
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/runtime.h"
#include "common/json.h"
#include "platform/powershell_host.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/shell/task_output_tool.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo;
using namespace tarvo::runtime;
using namespace tarvo::runtime::tools;
namespace fs = std::filesystem;

struct Tracker final : runtime::agent::RunningTaskTracker {
  std::atomic<int> running{0};
  void task_started(const std::string&, const std::string&) override { ++running; }
  void task_ended(const std::string&, const std::string&) override { --running; }
};

// The signed-in user's folder, for the sub-agent transcripts TaskOutput may look in.
struct FolderUser final : storage::UserPathsProvider {
  storage::UserPaths value;
  std::optional<storage::UserPaths> paths() const override { return value; }
  Result<storage::UserPaths> require_paths() const override { return value; }
};

int usage(const std::string& problem) {
  std::cerr << "shell_tool_run: " << problem << "\n"
            << "usage: shell_tool_run --workspace W --conversation-dir D [--wait-ms N] TOOL JSON [TOOL JSON]...\n";
  return 2;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> workspace, conversation_dir;
  std::optional<long> wait_ms;
  std::size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (i + 1 >= args.size()) return usage("missing value for " + args[i]);
    if (args[i] == "--workspace") workspace = args[i + 1];
    else if (args[i] == "--conversation-dir") conversation_dir = args[i + 1];
    else if (args[i] == "--wait-ms") {
      try {
        wait_ms = std::stol(args[i + 1]);
      } catch (...) {
        return usage("--wait-ms takes a number");
      }
    } else return usage("unknown option " + args[i]);
  }
  if (!workspace || !conversation_dir) return usage("--workspace and --conversation-dir are required");
  if ((args.size() - i) % 2 != 0 || i == args.size()) return usage("calls come as TOOL JSON pairs");

  async::Runtime rt;
  rt.start();
  auto bus = events::new_event_bus();
  auto tracker = std::make_shared<Tracker>();
  auto services = std::make_shared<shell::BackgroundTaskServices>();
  services->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
  services->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
  services->tracker = tracker;
  services->status_sink = std::make_shared<shell::EventBusTaskStatusSink>(bus, rt.executor());
  auto user = std::make_shared<FolderUser>();
  user->value = storage::UserPaths{*conversation_dir, *conversation_dir / "user"};

  const fs::path standin = fs::path(TARVO_BIN_DIR) / std::string(platform::kPowerShellStandinName);
  builtin::PowerShellTool powershell(platform::ResolvedPowerShell{standin, platform::PowerShellEdition::Bash},
                                     services);
  shell::TaskOutputTool task_output(user, services->task_store);
  shell::TaskStopTool task_stop(services->task_store);

  ToolExecutionContext context;
  context.conversation_id = "conv-1";
  context.run_id = "run-1";
  context.conversation_dir = *conversation_dir;
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = *workspace;
  context.capability_context = capability;

  std::string last_task_id;
  for (int n = 1; i < args.size(); i += 2, ++n) {
    if (args[i] == "Wait") {
      auto pause = parse_json(args[i + 1]);
      if (!pause || !pause->is_object() || !(*pause)["ms"].is_number_unsigned()) return usage("Wait takes {\"ms\": N}");
      std::this_thread::sleep_for(std::chrono::milliseconds((*pause)["ms"].get<std::uint64_t>()));
      continue;
    }
    const RuntimeTool* tool = args[i] == "PowerShell" ? static_cast<const RuntimeTool*>(&powershell)
                              : args[i] == "TaskOutput" ? static_cast<const RuntimeTool*>(&task_output)
                              : args[i] == "TaskStop"   ? static_cast<const RuntimeTool*>(&task_stop)
                                                        : nullptr;
    if (tool == nullptr) return usage("unknown tool " + args[i]);
    std::string text = args[i + 1];
    replace_all(text, "@last_task_id", last_task_id);
    auto input = parse_json(text);
    if (!input) return usage("bad JSON: " + input.error().message());
    ToolExecutionContext call_context = context;
    call_context.tool_call_id = "call-" + std::to_string(n);
    call_context.cancellation = cancellation::new_cancellation_handle();
    auto future = boost::asio::co_spawn(rt.executor(), tool->call(*input, call_context), boost::asio::use_future);
    auto result = future.get();
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    if (result) {
      line["content"] = result->content;
      line["data"] = nlohmann::ordered_json::parse(result->data.dump());
      line["is_error"] = result->is_error;
      if (result->data.is_object() && result->data.contains("task_id") &&
          result->data.value("status", "") == "backgrounded")
        last_task_id = result->data["task_id"].get<std::string>();
    } else {
      line["error"] = tool_error_text(result.error());
    }
    std::cout << to_json_text(line) << std::endl;
  }

  if (wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait_ms);
    while (tracker->running.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The status events are emitted from their own tasks: give them the rest of the wait to land.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& n : services->notifications->drain()) {
      nlohmann::ordered_json line = {{"notification", n.text}};
      std::cout << to_json_text(line) << std::endl;
    }
    for (const auto& envelope : bus.replay_snapshot()) {
      if (const auto* changed = std::get_if<events::event::TaskStatusChanged>(&envelope.event)) {
        nlohmann::ordered_json line = {{"status_event", {{"taskId", changed->task_id}, {"status", changed->status},
                                                         {"subject", changed->subject}, {"runId", envelope.run_id}}}};
        std::cout << to_json_text(line) << std::endl;
      }
    }
  }
  rt.stop();
  return wait_ms && tracker->running.load() > 0 ? 1 : 0;
}
