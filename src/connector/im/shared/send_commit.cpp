/*
 * Ties a message's commit to the requests that carry it through one shared atomic flag.
 * gate_on_commit hooks the commit before a request's last byte, run_commit_once claims the flag
 * and runs it, and take_back_commit undoes it and clears the flag.
 */
#include "connector/im/shared/send_commit.h"

#include <exception>
#include <utility>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"

namespace tarvo::connector::im::shared {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::shared::send_commit";
}  // namespace

HeldCommitPtr hold_commit(std::function<async::Task<void>(bool)> run) {
  if (!run) return nullptr;
  auto commit = std::make_shared<HeldCommit>();
  commit->run = std::move(run);
  return commit;
}

void gate_on_commit(net::HttpRequest& request, const HeldCommitPtr& commit, async::Executor executor) {
  if (!commit || commit->ran.load()) return;
  request.before_last_byte = [commit, executor](std::function<void()> go) {
    if (commit->ran.load()) {
      go();
      return;
    }
    (void)async::spawn(executor, [commit, go = std::move(go)]() -> async::Task<void> {
      co_await run_commit_once(commit);
      go();
    });
  };
}

async::Task<void> run_commit_once(HeldCommitPtr commit) {
  // exchange tests and sets the flag in one step, so of two callers racing here just one runs the
  // commit.
  if (!commit || commit->ran.exchange(true)) co_return;
  try {
    co_await commit->run(true);
  } catch (const std::exception& e) {
    TLOG_WARN(kTarget, "[im-send] commit before the last byte failed: {}", e.what());
  }
}

async::Task<void> take_back_commit(HeldCommitPtr commit) {
  if (!commit || !commit->ran.load()) co_return;
  try {
    co_await commit->run(false);
  } catch (const std::exception& e) {
    TLOG_WARN(kTarget, "[im-send] taking back a commit failed: {}", e.what());
  }
  // Cleared after the undo has ended, even a failed one, so a retry cannot commit while the undo
  // still runs.
  commit->ran.store(false);
}

}  // namespace tarvo::connector::im::shared
