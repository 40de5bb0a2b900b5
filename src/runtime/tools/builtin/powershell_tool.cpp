/*
 * Takes a PowerShell tool call from validation and the permission check to its answer. The call
 * resolves the shell, gathers command, limits, ids and cancellation into one ShellRunRequest, and
 * has the write confinement planned before any process starts. It then either starts the process
 * and hands it to a background task, or awaits the foreground run and wraps its result. The
 * permission check and the confinement planning go through run_blocking, since both read the disk.
 */
#include "runtime/tools/builtin/powershell_tool.h"

#include <stdexcept>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/tools/builtin/capability_root.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_run.h"
#include "runtime/tools/shell/shell_task_run.h"

#include <boost/asio/this_coro.hpp>

namespace tarvo::runtime::tools::builtin {

namespace {

// Cuts after n UTF-8 characters, not bytes, so no character is split: with n = 1, a text starting
// with a three-byte character keeps three bytes.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[pos]);
    pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A truncated last sequence can push pos past the end, hence the clamp.
  return text.substr(0, std::min(pos, text.size()));
}

}  // namespace

std::string PowerShellTool::name() const { return std::string(kPowerShellToolName); }

// The catalog entry and the call both resolve the shell here, so the guidance and the execution
// draw on the same source; shell_, when set, replaces the cached lookup.
std::optional<platform::ResolvedPowerShell> PowerShellTool::shell() const {
  return shell_ ? *shell_ : platform::cached_powershell_executable();
}

async::Task<ToolCatalogEntryMeta> PowerShellTool::catalog_entry() const {
  co_return powershell_catalog_entry(shell());
}

ToolValidation PowerShellTool::validate_input(const nlohmann::json& input) const {
  auto invalid = [](std::string message) {
    return tl::unexpected(
        ToolError{tool_error::InputValidation{std::string(kPowerShellToolName), std::move(message)}});
  };
  if (!input.is_object() || !input.contains("command"))
    return invalid("Missing required field: command (string)");
  const auto& command = input["command"];
  // The replace handler matters: a plain dump throws on invalid UTF-8, and this path must produce
  // an error message. The dump is cut to 40 characters so a large value cannot flood it.
  if (!command.is_string())
    return invalid("Field 'command' must be a string, got: " +
                   first_chars(command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 40));
  return {};
}

async::Task<PermissionCheck> PowerShellTool::check_permissions(nlohmann::json input,
                                                               ToolExecutionContext context) const {
  // Resolving the command's paths reads the disk. The check owns input and context: an aborted caller
  // resumes at once while the check runs on.
  auto blocking_work = [input = std::move(input), context = std::move(context)]() mutable {
    return powershell_command_precheck(input, context);
  };
  auto checked = co_await async::run_blocking(std::move(blocking_work));
  // A failed check is thrown to the awaiting caller, so it cannot be mistaken for a permission
  // answer.
  if (!checked) throw std::runtime_error(checked.error().full_text());
  co_return std::move(*checked);
}

async::Task<ToolCallResult> PowerShellTool::call(nlohmann::json input, ToolExecutionContext context) const {
  auto root = require_capability_context(context.capability_context);
  if (!root) co_return tl::unexpected(root.error());
  // Checked again here, so the call does not depend on validate_input having run; the get below
  // needs a string.
  if (!input.is_object() || !input.contains("command") || !input["command"].is_string())
    co_return tl::unexpected(execution_failed("Missing required: command"));
  auto resolved = shell();
  if (!resolved) co_return tl::unexpected(execution_failed(std::string(kPowerShellNotFound)));

  ShellRunRequest request;
  request.command = input["command"].get<std::string>();
  const auto catalog = lookup_catalog_tool_meta(kPowerShellToolName);
  // The input wins over the catalog: a timeout of 1500 ms becomes 2 s, and 700000 ms is capped at
  // 600 s.
  request.timeout_secs =
      effective_timeout_secs(input, catalog ? catalog->default_timeout_secs : std::nullopt);
  request.run_in_background = wants_background(input);
  request.working_dir = *root;
  request.shell = *resolved;
  request.resolver = context.capability_context->managed_runtime_resolver;
  request.ids = {context.conversation_id, context.run_id, context.tool_call_id,
                 context.managed_runtime_preferred, request.resolver != nullptr};
  request.cancellation = context.cancellation;
  request.background = background_;
  request.conversation_dir = context.conversation_dir;
  request.description = effective_description(input, request.command);
  // True only when a permission decision is present and it is an allow; an absent decision counts
  // as not approved.
  const bool approved_replay =
      context.resolved_permission && std::holds_alternative<PermissionAllow>(*context.resolved_permission);
  // Canonicalising the folders reads the disk.
  auto plan = [command = request.command, capability = context.capability_context, approved_replay] {
    return plan_shell_confinement(command, *capability, approved_replay);
  };
  auto planned = co_await async::run_blocking(std::move(plan));
  if (!planned) co_return tl::unexpected(execution_failed(planned.error().message()));
  request.confinement = std::move(*planned);
  // Must follow the assignment above, which replaces the whole confinement; the foreground run
  // passes this folder on when it explains blocked writes.
  request.confinement.working_dir = request.working_dir;
  // Without background services a background request falls through to the foreground run, which
  // refuses it with kBackgroundUnavailable before spawning.
  if (request.run_in_background && background_) {
    // Refused before anything starts: a task without a folder could never be read or reported.
    if (!context.conversation_dir)
      co_return tl::unexpected(execution_failed(std::string(shell::kNoConversationDir)));
    const std::string description = effective_description(input, request.command);
    const std::string command = request.command;
    const auto timeout_secs = request.timeout_secs;
    // Copied, like the values above, because the next line moves the request away and the launch
    // still needs them.
    ShellConfinement confinement = request.confinement;
    auto started = co_await start_powershell_process(std::move(request));
    if (!started) co_return tl::unexpected(execution_failed(started.error().message()));
    auto executor = co_await boost::asio::this_coro::executor;
    co_return shell::launch_background_shell_task(
        executor, command, description, timeout_secs, context, background_,
        shell::StartedCommand{std::move(started->child), std::move(started->out), std::move(started->err),
                              std::move(confinement)});
  }
  auto ran = co_await run_powershell_foreground(std::move(request));
  if (!ran) co_return tl::unexpected(execution_failed(ran.error().message()));
  ToolResult result =
      tool_result_ok(std::string(kPowerShellToolName), std::move(ran->content), std::move(ran->data));
  // Null unless the foreground run cut the output and a saved copy exists.
  result.saved_output = std::move(ran->saved_output);
  co_return result;
}

}  // namespace tarvo::runtime::tools::builtin
