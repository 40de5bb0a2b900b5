/*
 * Prepares the setup a sub-agent worker starts from, before the worker itself runs. The requested
 * type is looked up first, and an unknown type ends the coroutine with an error. The system prompt
 * then comes from the definition or its file, a run context is built from the shared base with the
 * parent's ids, and an environment section computed from that context is appended to the prompt.
 * The finished prompt and context are moved into the setup once nothing else reads them.
 */
#include <fstream>
#include <sstream>

#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/tools/builtin/agent/default_launcher.h"
#include "runtime/tools/file_state_cache.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kLogTarget = "app_lib::llm::tool_executor::spawn_subagent";

tl::expected<std::string, std::string> read_prompt_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(std::string("cannot open file"));
  std::ostringstream text;
  // An empty file inserts no characters, which sets failbit on text and not on in, so it comes
  // back as an empty string and not as an error.
  text << in.rdbuf();
  if (in.bad()) return tl::unexpected(std::string("read error"));
  return text.str();
}

}  // namespace

std::filesystem::path managed_runtime_root(const std::filesystem::path& first_path) {
  // Climbs from the folder of the path to the nearest one named uv, python or node and returns its
  // parent: /r/python/bin/python3 starts at /r/python/bin and gives /r. With no such folder the
  // start folder itself is returned.
  const std::filesystem::path start = first_path.has_parent_path() ? first_path.parent_path() : first_path;
  for (std::filesystem::path folder = start; !folder.empty();) {
    const std::string last = folder.filename().string();
    if (last == "uv" || last == "python" || last == "node")
      return folder.has_parent_path() ? folder.parent_path() : folder;
    // The root folder is its own parent, so the climb would not end without this test.
    if (!folder.has_parent_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return start;
}

async::Task<tl::expected<runtime::agent::SubagentWorkerSetup, std::string>> prepare_subagent_worker(
    std::shared_ptr<const LauncherServices> services, runtime::agent::SubagentLaunchRequest request,
    runtime::agent::SubagentParentContext parent, cancellation::CancellationHandle worker_cancel, bool is_async) {
  std::optional<runtime::agent::AgentDefinition> definition =
      services->agents ? services->agents->get_agent_definition(request.subagent_type) : std::nullopt;
  if (!definition) {
    std::string names;
    if (services->agents) {
      for (const runtime::agent::AgentDefinition& d : services->agents->list_agent_definitions())
        names += (names.empty() ? "" : ", ") + d.name;
    }
    co_return tl::unexpected("DefaultSpawnSubagentLauncher: subagent_type '" + request.subagent_type +
                             "' not in AgentRegistry. Available: " + names);
  }

  std::string system_prompt = definition->system_prompt;
  if (definition->prompt_file) {
    auto text = read_prompt_file(*definition->prompt_file);
    if (text) {
      system_prompt = std::move(*text);
    } else {
      TLOG_WARN(kLogTarget, "[spawn_subagent] Failed to read system prompt file {}: {}",
                definition->prompt_file->string(), text.error());
      // A file that cannot be read does not fall back to the definition's inline prompt; the
      // worker goes on with the environment section alone.
      system_prompt.clear();
    }
  }

  runtime::agent::WorkerRunContext context = services->base;
  context.run_id = parent.run_id;
  context.agent_id = parent.caller_agent_id;
  context.cancellation = worker_cancel;
  // The sub-agent's reads do not count for its parent, but the parent's count for it.
  context.file_state_cache =
      services->base.file_state_cache ? fork_file_state_cache(services->base.file_state_cache) : nullptr;
  const bool prefer_managed = context.app_settings ? context.app_settings->prefer_managed_runtime : true;

  EnvironmentSectionInput env;
  if (context.workspace)
    env.workspace = std::make_pair(context.workspace->folder.string(), context.workspace->label);
  if (context.runtime_provider) {
    if (auto entries = context.runtime_provider->current_runtime_paths(); entries && !entries->empty()) {
      // Braces evaluate left to right, so the root is taken from the first entry before the list
      // is moved out.
      env.runtime = RuntimeInfo{managed_runtime_root(entries->front().path), std::move(*entries)};
    }
  }
  // Copied and not moved, since setup takes the context further down.
  env.context = context;
  env.prefer_managed_runtime = prefer_managed;
  std::string section;
  if (services->environment_section) section = co_await services->environment_section(std::move(env));
  if (!section.empty()) {
    if (!system_prompt.empty()) system_prompt += "\n\n";
    system_prompt += section;
  }

  runtime::agent::SubagentWorkerSetup setup;
  setup.task_prompt = request.prompt;
  setup.system_prompt = std::move(system_prompt);
  setup.tool_whitelist = definition->allowed_tools;
  setup.worker_note = services->base.worker_note;
  setup.denied_tools = definition->disallowed_tools;
  setup.parent_run_id = parent.run_id;
  setup.model = request.model;
  setup.name = request.name;
  setup.tool_call_id = parent.tool_call_id;
  setup.max_iterations = definition->max_iterations;
  setup.worker_handle = services->base.worker_handle;
  setup.cancellation = worker_cancel;
  setup.is_async = is_async;
  setup.source_code = parent.source_code;
  setup.run_context = std::move(context);
  setup.app_host = parent.app_host;
  setup.prefer_managed_runtime = prefer_managed;
  co_return setup;
}

}  // namespace tarvo::runtime::tools::builtin::agent
