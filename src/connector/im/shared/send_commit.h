#pragma once
// The commit of one outbound message (ImConnector::send_with_commit) held by the requests that carry it: the
// first of them whose last byte is about to leave runs it (with true) and sends that byte once it has ended;
// the others, and repeats after it ran, go at once. The platform's answer that it took nothing from the
// request that ran it (a refusal, a 429) takes it back (run with false) and arms it again for the retry: a
// stop while the retry waits must not leave the message noted as sent.
#include <atomic>
#include <functional>
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_message.h"

namespace tarvo::connector::im::shared {

struct HeldCommit {
  std::function<async::Task<void>(bool)> run;
  std::atomic<bool> ran{false};
};
using HeldCommitPtr = std::shared_ptr<HeldCommit>;

// None when `run` is empty.
HeldCommitPtr hold_commit(std::function<async::Task<void>(bool)> run);

// Whether the next request that carries the commit would run it (it has not run, or was taken back).
inline bool commit_armed(const HeldCommitPtr& commit) { return commit && !commit->ran.load(); }
// After a request that found the commit armed was answered that nothing was taken: taken back, armed again.
async::Task<void> take_back_commit(HeldCommitPtr commit);

// Runs the commit (with true) unless it ran already; one that fails is logged, and the message goes as it
// would without it.
async::Task<void> run_commit_once(HeldCommitPtr commit);

// Puts a commit that has not run yet on `request`'s last byte; the commit runs on `executor` (the gate is
// called on the client's transfer thread). A commit that fails lets the byte go all the same: the message
// goes as it would without it.
void gate_on_commit(net::HttpRequest& request, const HeldCommitPtr& commit, async::Executor executor);

}  // namespace tarvo::connector::im::shared
