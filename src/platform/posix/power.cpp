#include "platform/power.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/process.h"

namespace tarvo::platform {

namespace {

struct Inhibitor {
  std::mutex mutex;
  std::optional<Child> child;  // guarded by `mutex`
  std::function<void(std::uint32_t)> hook;
};

Inhibitor& inhibitor() {
  static Inhibitor* one = new Inhibitor();  // never destroyed: the worker may call at exit
  return *one;
}

void end_child(std::optional<Child>& child) {
  if (!child) return;
  (void)child->kill_tree();
  (void)child->wait();
  child.reset();
}

}  // namespace

void set_execution_state_hook(std::function<void(std::uint32_t)> hook) {
  auto& in = inhibitor();
  std::lock_guard lock(in.mutex);
  in.hook = std::move(hook);
}

Status set_thread_execution_state(std::uint32_t flags) {
  auto& in = inhibitor();
  std::lock_guard lock(in.mutex);
  if (in.hook) {
    in.hook(flags);
    return {};
  }
  if ((flags & kEsSystemRequired) == 0) {
    end_child(in.child);
    return {};
  }
  if (in.child) {
    auto ended = in.child->try_wait();
    if (ended && !*ended) return {};  // still holding the machine awake
    in.child.reset();
  }
  const std::string program = env_var("TARVO_INHIBIT_PROGRAM").value_or("systemd-inhibit");
  Command command(program);
  command.args({"--what=sleep", "--who=Tarvo", "--why=IM", "--mode=block", "sleep", "infinity"})
      .set_stdin(Stdio::discard)
      .set_stdout(Stdio::discard)
      .set_stderr(Stdio::discard);
  auto child = command.spawn();
  if (!child) return fail(child.error());
  in.child.emplace(std::move(*child));
  return {};
}

}  // namespace tarvo::platform
