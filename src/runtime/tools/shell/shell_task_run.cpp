/*
 * Runs shell commands as background tasks. A command arrives either freshly started, through
 * launch_background_shell_task, or already running, through hand_over_to_background; both set up
 * the id, transcript, store record and tracker registration, then spawn watch_background_command
 * and answer without waiting for it. The slot tells the output reader where to append, and the
 * snapshot is shared with the watcher. The watcher picks one ending, drains the output and passes
 * a single ShellTaskEnd to finish_shell_task. Store and tracker must know the task before the
 * watcher is spawned, as a short command may end at once.
 */
#include "runtime/tools/shell/shell_task_run.h"
#include "runtime/tools/shell/shell_task_modes.h"

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/run/console_output.h"
#include "runtime/tools/builtin/process_tree.h"
#include "runtime/tools/builtin/shell_exit_codes.h"
#include "runtime/tools/shell/task_transcript.h"

namespace tarvo::runtime::tools::shell {

namespace {

namespace asio = boost::asio;
using platform::Child;
using platform::ExitStatus;
using builtin::wait_for_exit;

std::string quoted_summary(const std::string& description, std::string_view tail) {
  return "Background command \"" + description + "\" " + std::string(tail);
}

}  // namespace

// UUID text has its first hyphen after eight digits, so one that begins 3f2a9c01 becomes
// b3f2a9c01: no separator and no leading dot, as run_task_output demands of an id.
std::string new_shell_task_id() { return "b" + new_uuid_v4_text().substr(0, 8); }

// run_task_output builds this same path by itself from the conversation folder and the id, so
// folder and extension must change in both places.
std::filesystem::path shell_task_transcript_path(const std::filesystem::path& conversation_dir,
                                                 const std::string& task_id) {
  return conversation_dir / "tasks" / (task_id + ".jsonl");
}

// The body reads the members, as the parameters have been moved from by then. With a null tracker
// both start and end do nothing.
RunningTaskRegistration::RunningTaskRegistration(std::shared_ptr<runtime::agent::RunningTaskTracker> tracker,
                                                 std::string conversation_id, std::string task_id)
    : tracker_(std::move(tracker)), conversation_id_(std::move(conversation_id)), task_id_(std::move(task_id)) {
  if (tracker_) tracker_->task_started(conversation_id_, task_id_);
}

RunningTaskRegistration::~RunningTaskRegistration() {
  if (tracker_) tracker_->task_ended(conversation_id_, task_id_);
}

// The path is captured by value because the appender outlives the call that made it. True means
// nothing is left to write, also for bytes that decode to no text; false tells
// hand_over_to_background that the piece did not reach the file.
builtin::TranscriptSlot::Append transcript_appender(std::filesystem::path transcript) {
  return [transcript = std::move(transcript)](std::string_view bytes, std::string_view label) {
    std::string text = run::decode_console_output(bytes);
    if (text.empty()) return true;
    if (Status st = append_transcript_line(transcript, tool_output_transcript_line(std::move(text))); !st) {
      TLOG_WARN(kShellTaskLogTarget, "[{}] transcript append failed: {}", label, st.error().message());
      return false;
    }
    return true;
  };
}

ToolCallResult launch_background_shell_task(async::Executor executor, std::string command, std::string description,
                                            std::uint64_t timeout_secs, const ToolExecutionContext& context,
                                            SharedBackgroundTaskServices services, StartedCommand started) {
  // Checked first, so that a refused call leaves no record, registration or transcript behind.
  if (!context.conversation_dir) return tl::unexpected(execution_failed(std::string(kNoConversationDir)));
  const std::string task_id = new_shell_task_id();
  const auto transcript = shell_task_transcript_path(*context.conversation_dir, task_id);
  // Independent of the call's handle: stopping the turn leaves the task running.
  cancellation::CancellationHandle cancellation = cancellation::new_cancellation_handle();

  // Written before the reader exists, so it precedes the output in the transcript. A failure is
  // logged and does not stop the task.
  if (Status st = append_transcript_line(
          transcript, shell_task_opening_line(context.tool_call_id, "Background command started: " + command));
      !st)
    TLOG_WARN(kShellTaskLogTarget, "[PowerShell background] initial transcript append failed: {}",
              st.error().message());

  // The record and the watcher's state are given the same cancellation handle, so cancelling
  // through the store ends the watcher's wait.
  services->task_store->upsert(runtime::agent::AsyncTaskRecord{task_id, transcript, description, context.conversation_id,
                                                      cancellation, runtime::agent::AsyncTaskStatus::Running},
                               runtime::agent::BackgroundTaskType::LocalBash);
  auto registration =
      std::make_shared<RunningTaskRegistration>(services->tracker, context.conversation_id, task_id);

  auto snapshot = std::make_shared<builtin::ReaderSnapshot>();
  auto slot = std::make_shared<builtin::TranscriptSlot>();
  // Set before the reader starts, so the first chunk already has somewhere to go; unlike in a
  // handover there is no earlier output to copy.
  slot->append = transcript_appender(transcript);
  auto reader = builtin::spawn_output_reader(executor, std::move(started.out), std::move(started.err), snapshot, slot);

  // Filled by position: the order must follow the fields of ShellTaskState, where two neighbouring
  // strings could be swapped without a compile error.
  ShellTaskState state{command,
                       description,
                       timeout_secs,
                       task_id,
                       transcript,
                       context.conversation_id,
                       context.run_id,
                       context.tool_call_id,
                       builtin::ShellCallIds{context.conversation_id, context.run_id, context.tool_call_id,
                                             context.managed_runtime_preferred, false},
                       services,
                       cancellation,
                       std::move(registration),
                       std::move(started.confinement)};
  (void)async::spawn(executor, watch_background_command(std::move(state), std::move(started.child),
                                                        std::move(reader), std::move(snapshot)));

  nlohmann::json data = {{"command", command},
                         {"description", description},
                         {"output_file", transcript.string()},
                         {"status", "backgrounded"},
                         {"task_id", task_id},
                         {"task_type", "local_bash"}};
  return tool_result_ok("PowerShell", to_json_text(data), data);
}

MovedCommand hand_over_to_background(HandOver hand_over, async::Executor executor,
                                     std::shared_ptr<platform::Child> child, builtin::OutputReader reader,
                                     builtin::SharedReaderSnapshot snapshot, builtin::SharedTranscriptSlot slot) {
  // A reference into hand_over, so the ids must not be moved out of it before the last use below.
  const auto& ids = hand_over.ids;
  const std::string task_id = new_shell_task_id();
  const auto transcript = shell_task_transcript_path(hand_over.conversation_dir, task_id);
  // A child of the call's handle: interrupting the turn still stops a command the system moved.
  cancellation::CancellationHandle cancellation = hand_over.call_cancellation ? cancellation::child_cancellation_handle(hand_over.call_cancellation)
                                                                : cancellation::new_cancellation_handle();
  if (Status st = append_transcript_line(
          transcript,
          shell_task_opening_line(ids.tool_call_id, "Foreground command moved to background: " + hand_over.command));
      !st)
    TLOG_WARN(kShellTaskLogTarget, "[PowerShell auto-background] initial transcript append failed: {}",
              st.error().message());

  auto append = transcript_appender(transcript);
  {
    // Under the slot lock the reader cannot store a chunk between the copy and the new flushed count.
    std::lock_guard lock(slot->mutex);
    // With 4096 bytes in the snapshot and a successful append, flushed becomes 4096 and the reader
    // goes on from there. After a failed append it is set to 0, so those bytes do not count as
    // written.
    const std::string so_far = builtin::read_reader_snapshot(*snapshot);
    const bool flushed = append(so_far, "shell auto-background preflush");
    slot->append = std::move(append);
    slot->flushed = flushed ? so_far.size() : 0;
  }

  hand_over.services->task_store->upsert(
      runtime::agent::AsyncTaskRecord{task_id, transcript, hand_over.description, ids.conversation_id, cancellation,
                             runtime::agent::AsyncTaskStatus::Running},
      runtime::agent::BackgroundTaskType::LocalBash);
  auto registration = std::make_shared<RunningTaskRegistration>(hand_over.services->tracker, ids.conversation_id, task_id);

  ShellTaskState state{hand_over.command,
                       hand_over.description,
                       hand_over.remaining_timeout_secs,
                       task_id,
                       transcript,
                       ids.conversation_id,
                       ids.run_id,
                       ids.tool_call_id,
                       ids,
                       hand_over.services,
                       cancellation,
                       std::move(registration),
                       std::move(hand_over.confinement)};
  (void)async::spawn(executor, watch_background_command(std::move(state), std::move(child), std::move(reader),
                                                        std::move(snapshot)));

  nlohmann::json data = {{"assistant_auto_backgrounded", true},
                         {"command", hand_over.command},
                         {"description", hand_over.description},
                         {"output_file", transcript.string()},
                         {"status", "backgrounded"},
                         {"task_id", task_id},
                         {"task_type", "local_bash"}};
  // Braced initializers are evaluated left to right, so the text is made before data is moved
  // away.
  return MovedCommand{to_json_text(data), std::move(data)};
}

async::Task<void> watch_background_command(ShellTaskState state, std::shared_ptr<platform::Child> child,
                                           builtin::OutputReader reader, builtin::SharedReaderSnapshot snapshot) {
  // Starts out as a failure that is notified. A failed wait, a reader error, a timeout and a
  // failing exit keep that status; the cancelled and the successful ending replace it.
  ShellTaskEnd end{state.task_id, state.transcript, state.conversation_id, state.parent_run_id, state.tool_use_id,
                   "failed", quoted_summary(state.description, "failed"), "", true};
  // A confined task ends once its conversation, or one on a folder it writes, runs in a stricter mode than
  // the one it started under.
  const auto mode_note = note_background_shell_mode(state.task_id, state.conversation_id, state.confinement.mode,
                                                    state.confinement.reach, state.cancellation, child);
  // Index 0 is the exit, 1 the timeout, 2 the cancellation. A timeout sets neither exited nor
  // cancelled, which is how the branches below recognise it.
  auto ended = co_await async::select_random(wait_for_exit(child),
                                             async::sleep_for(std::chrono::seconds(state.timeout_secs)),
                                             cancellation::wait_for_cancellation(state.cancellation));
  std::optional<ExitStatus> exited;
  std::optional<cancellation::CancellationReason> cancelled;
  bool wait_failed = false;
  if (ended.index() == 0) {
    auto& st = std::get<0>(ended);
    if (!st) {
      // The reader ends by itself when the pipes close.
      wait_failed = true;
      end.result = "Failed waiting for process: " + st.error().full_text();
    } else {
      exited = *st;
    }
  } else {
    if (ended.index() == 2) cancelled = std::get<2>(ended);
    // The whole tree goes, since a process started by the shell may hold the output pipes open and
    // keep the reader from ending. This also runs when end_background_shells_laxer_than has killed
    // the child already.
    co_await builtin::kill_process_tree(child);
  }

  // A failed wait skips the drain and reports its error with the default status. Otherwise the
  // grace given to the reader depends on whether the command exited or was killed.
  if (!wait_failed) {
    auto collected = co_await builtin::await_output_reader(std::move(reader), snapshot,
                                                           exited ? builtin::kGraceAfterExit : builtin::kGraceAfterKill);
    if (!collected) {
      // Takes the place of the real outcome: even a cancelled or successful command is reported as
      // failed when its output cannot be collected.
      end.result = tool_error_text(execution_failed(collected.error().message()));
    } else {
      auto capped = builtin::cap_output_text(std::move(collected->text));
      const bool truncated = collected->truncated || capped.truncated;
      const std::string& output = capped.text;
      if (cancelled) {
        end.status = "killed";
        end.summary = quoted_summary(state.description, "was stopped");
        end.result = builtin::interruption_text(cancelled, output);
        // mode_note still holds the entry here, so the reason can be read; it goes before the
        // usual interruption text. A task cancelled for another cause has no such reason, and its
        // text stays as it was.
        if (auto why = background_shell_mode_end_text(state.task_id)) end.result = *why + "\n" + end.result;
        // end_background_shells_laxer_than cancels with UserCancelled, so a task ended by a mode
        // change is still notified; BackgroundRunStopped alone turns this off.
        end.notify = *cancelled != cancellation::CancellationReason::BackgroundRunStopped;
      } else if (!exited) {
        // There is no exit code after a timeout, so 124 is passed in its place. The status stays
        // failed.
        end.summary = quoted_summary(state.description, "timed out");
        end.result = builtin::shell_failure_text(state.command, 124, output,
                                                 fmt::format("Command timed out after {}s", state.timeout_secs));
      } else {
        const std::int32_t code = exited->code;
        // The verdict is drawn from command and code together, and the branches below follow
        // is_error rather than a test for zero: a nonzero code that is no error is reported as
        // completed.
        const auto verdict = builtin::interpret_exit_code(state.command, code);
        // As in the foreground: only a command that records something pays for the copy and the write.
        const auto ecosystem = builtin::detect_package_install(state.command);
        if (ecosystem || builtin::shell_failure_category(ecosystem, code, verdict.is_error, output)) {
          // Captured by copy, since the work runs outside this coroutine. The result is dropped,
          // so a failed write does not alter the report.
          auto record = [ids = state.ids, command = state.command, code, output, is_error = verdict.is_error] {
            builtin::record_shell_failure_diagnostics(ids, "powershell", command, code, output, is_error);
          };
          (void)co_await async::run_blocking(std::move(record));
        }
        if (verdict.is_error) {
          end.summary = quoted_summary(state.description, fmt::format("failed with exit code {}", code));
          end.result = builtin::shell_failure_text(state.command, code, output);
          if (state.confinement.confinement) {
            // Telling the stopped paths from the allowed ones reads the disk.
            auto note = [plan = state.confinement, output] {
              return builtin::blocked_write_note(plan, output, plan.working_dir);
            };
            // Two levels: the outer one is false when the blocking work itself failed, the inner
            // one when there is nothing to note.
            auto blocked = co_await async::run_blocking(std::move(note));
            if (blocked && *blocked) end.result += "\n" + **blocked;
          }
          if (auto network = builtin::network_note(state.confinement, output)) end.result += "\n" + *network;
        } else {
          end.status = "completed";
          end.summary = quoted_summary(state.description, fmt::format("completed (exit code {})", code));
          end.result = builtin::success_content(output, verdict.message);
          if (truncated) end.result += "\n[output truncated]";
          // A command can succeed as a whole although one of its writes was stopped. The test on
          // the output comes first, so the disk is read only if the text gives a hint.
          if (state.confinement.confinement && builtin::output_may_show_stopped_write(output)) {
            auto note = [plan = state.confinement, output] {
              return builtin::blocked_write_note(plan, output, plan.working_dir, /*command_failed=*/false);
            };
            auto blocked = co_await async::run_blocking(std::move(note));
            if (blocked && *blocked) end.result += "\n" + **blocked;
          }
          if (auto network = builtin::network_note(state.confinement, output)) end.result += "\n" + *network;
        }
      }
    }
  }
  // The branches above all fall through to this one call, so a new branch must not return early or
  // the task would never be finished.
  finish_shell_task(*state.services, end);
  // The registration goes with the state, after the finish.
}

}  // namespace tarvo::runtime::tools::shell
