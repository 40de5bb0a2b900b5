/*
 * Keeps the running background shells in one list behind a mutex, so that a call in a stricter
 * mode can find and stop those that may write more than it. watch_background_command adds an entry
 * and holds the returned token until its coroutine ends, which removes the entry. In between, a
 * stricter call marks the entry, kills the child and cancels the handle; the watcher then asks for
 * the text built from that mark. The text can be had only while the token lives.
 */
#include "runtime/tools/shell/shell_task_modes.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::shell {

namespace {

struct Entry {
  std::string task_id;
  std::string conversation_id;
  run::PermissionMode mode;
  std::vector<std::filesystem::path> reach;
  cancellation::CancellationHandle handle;
  // Weak, so an entry does not prolong the child's life.
  std::weak_ptr<platform::Child> child;
  std::optional<run::PermissionMode> ended_for;  // the stricter mode it was ended for
  bool ended_by_other = false;                   // by a call of another conversation on its folders
};

std::mutex g_mutex;
std::vector<std::shared_ptr<Entry>> g_entries;

// How much a mode lets a command write: everywhere, also the additional folders, or the workspace alone.
int write_reach(run::PermissionMode mode) {
  // A task ends only if its rank is strictly higher than the call's: against a call of rank 0 an
  // AcceptEdits task (1) ends, against a FullAccess call (2) it stays. A mode not named here ranks
  // 0, the strictest.
  switch (mode) {
    case run::PermissionMode::FullAccess:
      return 2;
    case run::PermissionMode::AcceptEdits:
      return 1;
    default:
      return 0;
  }
}

// Whether two sets of folders share one: the same folder, or one inside the other.
bool folders_meet(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  // An empty list meets nothing, so a call that passes no folders ends tasks of its own
  // conversation alone.
  for (const auto& x : a)
    for (const auto& y : b)
      if (path_is_inside(x, y) || path_is_inside(y, x)) return true;
  return false;
}

}  // namespace

std::shared_ptr<void> note_background_shell_mode(std::string task_id, std::string conversation_id,
                                                 run::PermissionMode mode, std::vector<std::filesystem::path> reach,
                                                 cancellation::CancellationHandle handle,
                                                 std::weak_ptr<platform::Child> child) {
  auto entry = std::make_shared<Entry>(Entry{std::move(task_id), std::move(conversation_id), mode, std::move(reach),
                                             std::move(handle), std::move(child), {}, false});
  {
    std::lock_guard lock(g_mutex);
    g_entries.push_back(entry);
  }
  // A shared_ptr runs its deleter even for a null pointer, so the token is a mere scope guard: it
  // tests false, and when its last copy goes, this very entry is removed, found by pointer and not
  // by id.
  return std::shared_ptr<void>(nullptr, [entry](void*) {
    std::lock_guard lock(g_mutex);
    std::erase(g_entries, entry);
  });
}

bool other_background_shells_laxer_than(std::string_view conversation_id, run::PermissionMode mode) {
  std::lock_guard lock(g_mutex);
  return std::any_of(g_entries.begin(), g_entries.end(), [&](const std::shared_ptr<Entry>& e) {
    return !e->ended_for && e->conversation_id != conversation_id && write_reach(e->mode) > write_reach(mode);
  });
}

std::vector<std::string> end_background_shells_laxer_than(std::string_view conversation_id, run::PermissionMode mode,
                                                          const std::vector<std::filesystem::path>& reach) {
  struct Ending {
    std::string id;
    cancellation::CancellationHandle handle;
    std::shared_ptr<platform::Child> child;
  };
  std::vector<Ending> ending;
  {
    std::lock_guard lock(g_mutex);
    for (const auto& e : g_entries) {
      if (e->ended_for || write_reach(e->mode) <= write_reach(mode)) continue;
      const bool own = e->conversation_id == conversation_id;
      if (!own && !folders_meet(e->reach, reach)) continue;
      // Marked under the lock and before the kill, so a second call skips this task and the reason
      // is in place when the watcher wakes.
      e->ended_for = mode;
      e->ended_by_other = !own;
      ending.push_back({e->task_id, e->handle, e->child.lock()});
    }
  }
  // Kill and cancel run after the lock is released: g_mutex is not recursive, so anything they set
  // off that came back to this list would block on it.
  std::vector<std::string> ids;
  for (auto& e : ending) {
    // Killed here, before the stricter mode's call goes on; the watcher then reaps and reports it.
    if (e.child) (void)e.child->kill();
    cancellation::cancel_handle_with_reason(e.handle, cancellation::CancellationReason::UserCancelled);
    ids.push_back(std::move(e.id));
  }
  return ids;
}

std::optional<std::string> background_shell_mode_end_text(std::string_view task_id) {
  std::lock_guard lock(g_mutex);
  for (const auto& e : g_entries) {
    if (e->task_id != task_id || !e->ended_for) continue;
    if (e->ended_by_other)
      return fmt::format(
          "Background task {} was stopped: it was started in {} mode, and another conversation now runs in {} "
          "mode on a folder it writes, whose limits it did not keep. Start it again in this mode if it is still "
          "needed.",
          e->task_id, run::permission_mode_name(e->mode), run::permission_mode_name(*e->ended_for));
    return fmt::format(
        "Background task {} was stopped: it was started in {} mode, and the conversation now runs in {} mode, "
        "whose limits it did not keep. Start it again in this mode if it is still needed.",
        e->task_id, run::permission_mode_name(e->mode), run::permission_mode_name(*e->ended_for));
  }
  return std::nullopt;
}

}  // namespace tarvo::runtime::tools::shell
