/*
 * Keeps the book of conversation runs: which conversations are busy, which run is current, and how
 * runs ended. A successful admit marks the conversation busy and holds it from cloud sync;
 * publish_running then makes the run visible and finish closes it, while abandon undoes an
 * admission without writing a record. The awaitable mutex guards that state and is taken before
 * the locks of the registry and the active runs. A separate end_mutex_ guards the waiters that
 * tell_end wakes and the cut-on-leaving marks.
 */
#include "web_api/runs/run_book.h"


#include "agent_runtime/headless_turn.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "runtime/chat/post_process.h"
#include "runtime/run/run_registry.h"
#include "storage/current_user_storage.h"
#include "storage/path_ids.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

// True when there is no user storage at all. Otherwise an id that does not parse is refused, and
// the rest comes down to no other account holding the conversation; that is not proof that the
// current account holds it.
bool is_signed_in_accounts_conversation(const WebApiState& state, std::string_view conversation_id) {
  const auto& users = core(state).user_storage;
  if (!users) return true;
  if (!storage::ConversationId::parse(conversation_id)) return false;
  return !storage::held_by_another_account(users->data_home(), users->current_user_key(), conversation_id);
}

const char* run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Queued:
      return "queued";
    case RunStatus::Running:
      return "running";
    case RunStatus::Cancelling:
      return "cancelling";
    case RunStatus::Succeeded:
      return "succeeded";
    case RunStatus::Cancelled:
      return "cancelled";
    case RunStatus::Failed:
      return "failed";
  }
  return "queued";
}

// The pointer is borrowed from the outcome. It is null when the end is neither an Answer nor an
// Interruption, so callers must test it.
const agent_runtime::HeadlessTurnResult* RunOutcome::answer() const {
  if (auto* a = std::get_if<run_outcome::Answer>(&end)) return a->answer.get();
  if (auto* i = std::get_if<run_outcome::Interruption>(&end)) return i->answer.get();
  return nullptr;
}

const std::string* RunOutcome::failure_text() const {
  auto* f = std::get_if<run_outcome::Failure>(&end);
  return f ? &f->text : nullptr;
}

// An interruption counts as failed only if it carries an answer marked is_error.
bool RunOutcome::failed() const {
  if (failure_text()) return true;
  const agent_runtime::HeadlessTurnResult* a = answer();
  return a && a->is_error;
}

// Register before the run can end: tell_end reaches only the waiters present at that moment and
// keeps nothing for later ones. Several callers may wait on one run id.
async::OneshotReceiver<RunOutcome> RunBook::await_end(const std::string& run_id) {
  auto [tx, rx] = async::make_oneshot<RunOutcome>();
  std::lock_guard lock(end_mutex_);
  end_waiters_.emplace(run_id, std::move(tx));
  return std::move(rx);
}

void RunBook::tell_end(const std::vector<std::string>& run_ids, const RunOutcome& outcome) {
  std::vector<async::OneshotSender<RunOutcome>> told;
  {
    std::lock_guard lock(end_mutex_);
    for (const auto& id : run_ids) {
      auto [from, to] = end_waiters_.equal_range(id);
      for (auto it = from; it != to; ++it) told.push_back(std::move(it->second));
      end_waiters_.erase(from, to);
    }
  }
  // Sent after end_mutex_ is released, so a woken waiter that calls back into the book does not
  // meet it locked. Each waiter gets its own copy, and the result of a send is ignored.
  for (auto& sender : told) (void)sender.send(RunOutcome(outcome));
}

void RunBook::forget_end(const std::string& run_id) {
  std::lock_guard lock(end_mutex_);
  end_waiters_.erase(run_id);
}

void RunBook::mark_cut_on_leaving(const std::string& run_id) {
  std::lock_guard lock(end_mutex_);
  cut_on_leaving_.insert(run_id);
}

bool RunBook::take_cut_on_leaving(const std::vector<std::string>& run_ids) {
  std::lock_guard lock(end_mutex_);
  bool marked = false;
  // The erase stands before the || so that it runs for every id. With both a and b marked, testing
  // the flag first would skip the erase for b and leave its mark behind for a later call.
  for (const auto& id : run_ids) marked = cut_on_leaving_.erase(id) > 0 || marked;
  return marked;
}

nlohmann::json run_record_json(const RunRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["runId"] = record.run_id;
  out["conversationId"] = record.conversation_id;
  out["status"] = run_status_name(record.status);
  out["startedAt"] = format_rfc3339_z(record.started_at);
  out["completedAt"] = record.completed_at ? nlohmann::json(format_rfc3339_z(*record.completed_at)) : nlohmann::json();
  out["error"] = record.error ? nlohmann::json(*record.error) : nlohmann::json();
  return out;
}

}  // namespace tarvo::web_api

namespace tarvo::web_api {

// On success the caller owes one finish or abandon, which lifts both the busy mark and the sync
// hold. After a refusal it must call neither, since they clear the busy mark by conversation id
// and would free a conversation that another run occupies.
async::Task<Status> RunBook::admit(RunPeers peers, std::string conversation_id, std::string run_id,
                                   std::function<bool()> compacting) {
  {
    // The busy test and the insert share one lock, so two requests cannot both find the
    // conversation free. The compacting callback may be empty; if set, it runs under this lock.
    auto guard = co_await mutex.lock();
    if (busy.contains(conversation_id) || (compacting && compacting())) co_return fail(kConversationBusyText);
    if (peers.registry) {
      if (Status begun = runtime::run::begin_conversation_run(*peers.registry, conversation_id, std::move(run_id));
          !begun)
        co_return begun;
    }
    // Set last, so a refusal by the registry leaves no busy mark to undo.
    busy.insert(conversation_id);
  }
  // Taken after the book's lock: a cloud version of the conversation being written now is written to its
  // end before the run starts, and none is written while the run lasts.
  co_await server::cloud_sync::hold_conversation_from_sync(sync_apply, std::move(conversation_id));
  co_return Status{};
}

async::Task<void> RunBook::abandon(RunPeers peers, std::string conversation_id, std::string run_id) {
  {
    auto guard = co_await mutex.lock();
    if (peers.registry) (void)runtime::run::finish_conversation_run(*peers.registry, conversation_id, run_id);
    busy.erase(conversation_id);
  }
  co_await server::cloud_sync::release_conversation_for_sync(sync_apply, std::move(conversation_id));
}

async::Task<void> RunBook::publish_running(RunPeers peers, std::string conversation_id, std::string run_id) {
  auto guard = co_await mutex.lock();
  // Replaces a Queued record under the same run id, so started_at becomes the moment the run
  // starts, not when it was queued.
  records.insert_or_assign(
      run_id, RunRecord{run_id, conversation_id, RunStatus::Running, std::chrono::system_clock::now(), {}, {}});
  current.insert_or_assign(conversation_id, run_id);
  if (peers.active_runs) {
    auto write = co_await peers.active_runs->lock.write();
    peers.active_runs->runs.insert_or_assign(conversation_id, run_id);
  }
}

async::Task<RunStatus> RunBook::finish(RunPeers peers, std::string conversation_id, std::string run_id,
                                       bool failed, std::optional<std::string> error) {
  const RunStatus final_status =
      co_await settle(std::move(peers), conversation_id, std::move(run_id), failed, std::move(error));
  co_await server::cloud_sync::release_conversation_for_sync(sync_apply, std::move(conversation_id));
  co_return final_status;
}

async::Task<RunStatus> RunBook::settle(RunPeers peers, std::string conversation_id, std::string run_id,
                                       bool failed, std::optional<std::string> error) {
  auto guard = co_await mutex.lock();
  RunStatus final_status = failed ? RunStatus::Failed : RunStatus::Succeeded;
  if (auto it = records.find(run_id); it != records.end()) {
    // A stop asked during the turn makes the run Cancelled, whatever the turn answered.
    if (it->second.status == RunStatus::Cancelling) final_status = RunStatus::Cancelled;
    it->second.status = final_status;
    it->second.completed_at = std::chrono::system_clock::now();
    // The record is answered to the page as it is: it holds no more than the stored message does.
    if (error) error = runtime::chat::mask_error_text(*error);
    it->second.error = std::move(error);
  }
  busy.erase(conversation_id);
  if (peers.registry) (void)runtime::run::finish_conversation_run(*peers.registry, conversation_id, run_id);
  // Removed only if it still names this run, so a late end of run a does not wipe an entry already
  // set to run b. The active_runs entry below follows the same rule.
  if (auto it = current.find(conversation_id); it != current.end() && it->second == run_id) current.erase(it);
  if (peers.active_runs) {
    auto write = co_await peers.active_runs->lock.write();
    auto& runs = peers.active_runs->runs;
    if (auto it = runs.find(conversation_id); it != runs.end() && it->second == run_id) runs.erase(it);
  }
  co_return final_status;
}

// Touches neither busy nor current: a queued run does not occupy the conversation.
async::Task<void> RunBook::record_queued(std::string conversation_id, std::string run_id) {
  auto guard = co_await mutex.lock();
  records.insert_or_assign(run_id, RunRecord{run_id, std::move(conversation_id), RunStatus::Queued,
                                             std::chrono::system_clock::now(), {}, {}});
}

async::Task<RunBook::ConversationView> RunBook::view(RunPeers peers, std::string conversation_id) {
  auto guard = co_await mutex.lock();
  ConversationView out;
  out.busy = busy.contains(conversation_id);
  if (auto it = current.find(conversation_id); it != current.end()) out.current = it->second;
  if (peers.registry) {
    // This handle goes out of scope before the co_await below, so it is not held while waiting for
    // the active_runs lock.
    auto runs = runtime::run::lock_run_registry(*peers.registry);
    if (auto it = runs->find(conversation_id); it != runs->end()) out.registered = it->second.run_id;
  }
  if (peers.active_runs) {
    auto read = co_await peers.active_runs->lock.read();
    if (auto it = peers.active_runs->runs.find(conversation_id); it != peers.active_runs->runs.end())
      out.active = it->second;
  }
  co_return out;
}

}  // namespace tarvo::web_api
