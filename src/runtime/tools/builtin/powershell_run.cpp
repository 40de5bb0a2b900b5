#include "runtime/tools/builtin/powershell_run.h"

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/log_span.h"
#include "runtime/tools/builtin/process_tree.h"
#include "runtime/tools/builtin/shell_env.h"
#include "runtime/tools/builtin/shell_exit_codes.h"
#include "runtime/tools/builtin/shell_output.h"
#include "runtime/tools/shell/shell_task_run.h"

namespace tarvo::runtime::tools::builtin {

namespace {

namespace asio = boost::asio;
using platform::Child;
using platform::ExitStatus;

async::Task<cancellation::CancellationReason> wait_for_cancel(cancellation::CancellationHandle handle) {
  if (!handle) {
    // Nothing can cancel this call; the other branches end the wait.
    co_await async::sleep_for(std::chrono::hours(24 * 365));
    co_return cancellation::CancellationReason::UserCancelled;
  }
  co_return co_await cancellation::wait_for_cancellation(std::move(handle));
}

struct Started {
  std::shared_ptr<Child> child;
  platform::PipeReader out, err;
};

// Builds and starts the process; runs on the blocking pool (the resolver reads the disk, a failure is
// recorded to the diagnostics file).
Result<Started> start_shell(const ShellRunRequest& request, std::optional<logging::TraceContext> trace,
                            bool background_allowed) {
  std::string script(platform::kPowerShellPrelude);
  script += request.command;
  platform::Command command(request.shell.path.string());
  command.args({"-NoProfile", "-NonInteractive", "-Command", std::move(script)})
      .cwd(request.working_dir)
      .set_stdout(platform::Stdio::pipe)
      .set_stderr(platform::Stdio::pipe);
  std::vector<std::filesystem::path> runtime_dirs;
  if (auto injected = inject_managed_runtime_env(request.resolver.get(), request.ids, command, &runtime_dirs);
      !injected)
    return fail(injected.error().message());
  if (trace) {
    command.env("TRACE_ID", trace->trace_id);
    command.env("SPAN_ID", trace->span_id);
  }
  if (request.run_in_background && !background_allowed) return fail(std::string(kBackgroundUnavailable));
  // Every process of the command stays within reach of a stop or a kill, and none outlives this program.
  if (request.confinement.confinement) {
    platform::WriteConfinement confinement = *request.confinement.confinement;
    for (auto& dir : runtime_dirs) confinement.writable_dirs.push_back(std::move(dir));
    for (const auto& [name, value] : request.confinement.cache_env) command.env(name, value);
    // The conversation's commands (its background shells, its sub-agents') share one network.
    confinement.network_key = request.ids.conversation_id;
    command.confine_writes(std::move(confinement));
  } else {
    command.contain_descendants(true);
  }
  auto spawned = command.spawn();
  if (!spawned) return fail("Failed to spawn PowerShell: " + spawned.error().full_text());
  // The tool lets the process go when it is done with it: only a timeout or a cancellation kills.
  std::shared_ptr<Child> child(new Child(std::move(*spawned)), [](Child* c) {
    c->detach();
    delete c;
  });
  auto out = child->take_stdout();
  if (!out) return fail("stdout pipe missing");
  auto err = child->take_stderr();
  if (!err) return fail("stderr pipe missing");
  return Started{std::move(child), std::move(*out), std::move(*err)};
}

std::string append_reading_only_note(std::string shown) {
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  shown += kWritesCheckedByReadingOnly;
  return shown;
}

}  // namespace

std::uint64_t effective_timeout_secs(const nlohmann::json& input,
                                     std::optional<std::uint64_t> catalog_default_secs) {
  std::uint64_t secs = catalog_default_secs.value_or(kDefaultShellTimeoutSecs);
  if (input.is_object()) {
    auto it = input.find("timeout");
    if (it != input.end() &&
        (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      const std::uint64_t ms = it->get<std::uint64_t>();
      secs = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    }
  }
  return std::min(secs, kMaxShellTimeoutSecs);
}

std::string effective_description(const nlohmann::json& input, const std::string& command) {
  if (input.is_object()) {
    auto it = input.find("description");
    if (it != input.end() && it->is_string() && has_non_white_space(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  return command;
}

bool wants_background(const nlohmann::json& input) {
  if (!input.is_object()) return false;
  auto it = input.find("run_in_background");
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

bool auto_background_armed(const ShellRunRequest& request) {
  return request.timeout_secs >= 11 && request.background != nullptr && request.conversation_dir.has_value();
}

async::Task<Result<StartedShell>> start_powershell_process(ShellRunRequest request) {
  const auto trace = logging::current_trace_context();
  auto prepare = [request, trace] { return start_shell(request, trace, true); };
  auto started = co_await async::run_blocking(std::move(prepare));
  if (!started) co_return fail(started.error().message());
  co_return StartedShell{std::move(started->child), std::move(started->out), std::move(started->err)};
}

async::Task<Result<ShellRunResult>> run_powershell_foreground(ShellRunRequest request) {
  // The trace ids belong to the calling thread's current span: read them before anything suspends.
  const auto trace = logging::current_trace_context();
  auto prepare = [request, trace] { return start_shell(request, trace, false); };
  auto started = co_await async::run_blocking(std::move(prepare));
  if (!started) co_return fail(started.error().message());
  std::shared_ptr<Child> child = std::move(started->child);

  auto executor = co_await asio::this_coro::executor;
  auto snapshot = std::make_shared<ReaderSnapshot>();
  auto slot = std::make_shared<TranscriptSlot>();
  // Output past the answer's cap is kept beside the conversation's tool results, for the round's artifact.
  auto spool = std::make_shared<OutputSpool>(
      request.conversation_dir ? std::optional<std::filesystem::path>(*request.conversation_dir / "tool-results")
                               : std::nullopt);
  OutputReader reader =
      spawn_output_reader(executor, std::move(started->out), std::move(started->err), snapshot, slot, spool);
  // If this call is dropped half-way, its reader must not go on reading pipes that nobody collects.
  struct StopReader {
    async::TaskHandle handle;
    ~StopReader() { handle.abort(); }
  } stop_reader{reader.handle};

  const bool armed = auto_background_armed(request);
  auto move_timer = [](bool on) -> async::Task<void> {
    // Not armed: this branch never ends the wait.
    co_await async::sleep_for(on ? std::chrono::duration_cast<std::chrono::milliseconds>(kAutoBackgroundAfter)
                                 : std::chrono::milliseconds(std::chrono::hours(24 * 365)));
  };
  auto ended = co_await async::select_random(wait_for_exit(child),
                                             async::sleep_for(std::chrono::seconds(request.timeout_secs)),
                                             wait_for_cancel(request.cancellation), move_timer(armed));
  if (ended.index() == 3) {
    // From here the watching task owns the process and the reader; the transcript keeps the whole output.
    stop_reader.handle = {};
    (void)finish_output_spool(*spool);
    auto moved = shell::hand_over_to_background(
        shell::HandOver{request.command, request.description,
                        std::max<std::uint64_t>(request.timeout_secs - 10, 1), request.ids, request.cancellation,
                        *request.conversation_dir, request.background, request.confinement},
        executor, std::move(child), std::move(reader), snapshot, slot);
    co_return ShellRunResult{std::move(moved.content), std::move(moved.data), nullptr};
  }
  std::optional<ExitStatus> exited;
  std::optional<cancellation::CancellationReason> cancelled;
  if (ended.index() == 0) {
    auto& st = std::get<0>(ended);
    if (!st) {
      reader.handle.abort();
      co_return fail("Failed waiting for process: " + st.error().full_text());
    }
    exited = *st;
  } else {
    if (ended.index() == 2) cancelled = std::get<2>(ended);
    co_await kill_process_tree(child);
  }

  auto collected =
      co_await await_output_reader(std::move(reader), snapshot, exited ? kGraceAfterExit : kGraceAfterKill);
  if (!collected) co_return fail(collected.error().message());
  auto capped = cap_output_text(std::move(collected->text));
  const bool truncated = collected->truncated || capped.truncated;
  std::string& output = capped.text;
  std::shared_ptr<const SavedOutputFile> saved = finish_output_spool(*spool);
  // What the model reads says when it is not the whole output; the structured data keeps the bare text.
  std::string shown = output;
  if (truncated) {
    std::uint64_t total = 0;
    {
      std::lock_guard lock(spool->mutex);
      total = spool->seen;
    }
    shown = append_truncation_notice(std::move(shown), output.size(), std::max<std::uint64_t>(total, output.size()));
  } else {
    saved.reset();
  }

  if (request.confinement.reading_only) shown = append_reading_only_note(std::move(shown));
  if (ended.index() == 2) co_return fail(interruption_text(cancelled, shown));
  if (!exited) {
    co_return fail(shell_failure_text(request.command, 124, shown,
                                      fmt::format("Command timed out after {}s", request.timeout_secs)));
  }

  const std::int32_t code = exited->code;
  const ExitCodeVerdict verdict = interpret_exit_code(request.command, code);
  // Most commands record nothing: only then is the output copied to the blocking pool for the file write.
  const auto ecosystem = detect_package_install(request.command);
  if (ecosystem || shell_failure_category(ecosystem, code, verdict.is_error, output)) {
    auto record = [ids = request.ids, command = request.command, code, output, verdict] {
      record_shell_failure_diagnostics(ids, "powershell", command, code, output, verdict.is_error);
    };
    (void)co_await async::run_blocking(std::move(record));
  }
  if (verdict.is_error) {
    std::string text = shell_failure_text(request.command, code, shown);
    if (request.confinement.confinement) {
      // Telling the stopped paths from the allowed ones reads the disk.
      auto note = [plan = request.confinement, output] { return blocked_write_note(plan, output, plan.working_dir); };
      auto blocked = co_await async::run_blocking(std::move(note));
      if (blocked && *blocked) text += "\n" + **blocked;
      if (auto network = network_note(request.confinement, output)) text += "\n" + *network;
    }
    co_return fail(std::move(text));
  }

  ShellRunResult result;
  result.content = append_pipe_notice(success_content(shown, verdict.message), collected->stream_timed_out,
                                      collected->reader_aborted);
  // A command that went on past a stopped write (a script, sed's e command) is told of it as well.
  if (request.confinement.confinement && output_may_show_stopped_write(output)) {
    auto note = [plan = request.confinement, output] {
      return blocked_write_note(plan, output, plan.working_dir, /*command_failed=*/false);
    };
    auto blocked = co_await async::run_blocking(std::move(note));
    if (blocked && *blocked) result.content += "\n" + **blocked;
  }
  if (auto network = network_note(request.confinement, output)) result.content += "\n" + *network;
  result.saved_output = std::move(saved);
  result.data = nlohmann::json{
      {"command", request.command},
      {"edition", std::string(platform::powershell_edition_text(request.shell.edition))},
      {"exit_code", code},
      {"reader_aborted", collected->reader_aborted},
      {"semantic_message", verdict.message ? nlohmann::json(*verdict.message) : nlohmann::json(nullptr)},
      {"shell_path", request.shell.path.string()},
      {"stdout_stderr", std::move(output)},  // last use: one copy of the output less at the peak
      {"stream_timed_out", collected->stream_timed_out},
      {"truncated", truncated},
  };
  co_return result;
}

}  // namespace tarvo::runtime::tools::builtin
