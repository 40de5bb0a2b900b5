/*
 * Locates built programs and runs one to its end: run_child pipes all three standard streams,
 * exchanges the data under one deadline, then reports the exit status as either a code or a
 * signal.
 */
#include "support/child_process.h"

#include <stdexcept>

#include "platform/process.h"
#include "tarvo_build_paths.h"

namespace tarvo::testing {

std::filesystem::path built_program(const std::string& name) { return std::filesystem::path(TARVO_BIN_DIR) / name; }

ChildResult run_child(const std::filesystem::path& program, const ChildRun& run) {
  platform::Command command(program.string());
  command.args(run.args)
      .set_stdin(platform::Stdio::pipe)
      .set_stdout(platform::Stdio::pipe)
      .set_stderr(platform::Stdio::pipe);
  for (const auto& [name, value] : run.env) {
    if (value) {
      command.env(name, *value);
    } else {
      command.env_remove(name);
    }
  }
  auto child = command.spawn();
  if (!child) throw std::runtime_error(child.error().full_text());

  ChildResult result;
  platform::CommunicateOptions options;
  options.deadline = run.timeout;
  auto output = child->communicate(run.stdin_data, options);
  if (!output) {
    // Past the time limit (or a pipe failure): the whole tree goes, so no test leaves a process behind.
    result.timed_out = true;
    (void)child->kill_tree();
  } else {
    result.out = std::move(output->out);
    result.err = std::move(output->err);
  }
  // Needed after kill_tree too: the status comes from this wait, so a run cut at its limit carries
  // timed_out together with the code or signal it ended by, while out and err stay empty.
  auto status = child->wait();
  if (!status) throw std::runtime_error(status.error().full_text());
  if (status->signal) {
    result.signal = status->signal;
  } else {
    result.exit_code = status->code;
  }
  return result;
}

}  // namespace tarvo::testing
