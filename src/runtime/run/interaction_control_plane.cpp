/*
 * Keeps a mutex-guarded map of questions awaiting an answer, each stored with the sending half of
 * a one-shot channel. Registering hands the receiving half to the caller. Resolving or cancelling
 * moves the entry out under the lock, then records a diagnostic and sends the answer with the lock
 * released. Because lookup and removal share one lock, only one of two racing answers finds the
 * entry.
 */
#include "runtime/run/interaction_control_plane.h"

#include <utility>

#include <fmt/format.h>

#include "common/async/oneshot.h"
#include "runtime/run/pending_entries.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::run {

namespace {

// Carries the request's ids on the event, so the received and completed records of one interaction
// can be matched.
logging::telemetry::DiagnosticEntry interaction_entry(const char* event, const InteractionRequest& request,
                                             nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), request.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), request.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), request.tool_call_id);
  entry = logging::telemetry::diagnostic_entry_with_interaction_id(std::move(entry), request.interaction_id);
  return logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
}

}  // namespace

InteractionControlPlane::InteractionControlPlane(std::optional<std::filesystem::path> data_home)
    : data_home_(std::move(data_home)) {}

// Evaluated again for each diagnostic, so a data home registered after construction is still
// picked up.
std::filesystem::path InteractionControlPlane::metrics_home() const {
  if (data_home_) return *data_home_;
  std::filesystem::path registered = storage::registered_data_home_dir();
  // "." means nothing was registered (a tool or test outside the servers): the data home as found.
  if (registered == ".")
    if (auto found = storage::try_data_home_dir()) return *found;
  // Still "." when nothing was registered and no data home was found; the path is then relative to
  // the working directory.
  return registered;
}

Result<InteractionAnswerReceiver> InteractionControlPlane::register_pending_interaction(
    InteractionRequest request) {
  // Copied first because the request is moved into the map below, while the id is still needed as
  // the key.
  const std::string id = request.interaction_id;
  std::lock_guard lock(mutex_);
  if (entries_.count(id)) return fail(fmt::format("pending interaction already exists for id: {}", id));
  auto [sender, receiver] = async::make_oneshot<InteractionAnswer>();
  auto [it, inserted] = entries_.emplace(id, Entry{std::move(request), std::move(sender)});
  (void)inserted;
  // Reads go through the stored entry since the request has been moved from. The lock is still
  // held, so no resolve can record its completion ahead of this event.
  logging::telemetry::record_diagnostic(metrics_home(),
                               interaction_entry("interaction.required.received", it->second.request,
                                                 nlohmann::json{{"toolName", it->second.request.tool_name}}));
  return std::move(receiver);
}

Status InteractionControlPlane::resolve_pending_interaction(const std::string& interaction_id,
                                                            InteractionAnswer answer) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(interaction_id);
    if (it == entries_.end()) return fail(fmt::format("pending interaction not found: {}", interaction_id));
    // Taking the entry out makes this call its sole owner; a second resolve of the same id gets
    // the not-found failure.
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  // Determined before the answer is moved into the send below.
  const char* resolution = std::holds_alternative<interaction_answer::Submit>(answer) ? "submit" : "cancel";
  logging::telemetry::record_diagnostic(
      metrics_home(),
      interaction_entry("interaction.resolve.completed", entry->request,
                        nlohmann::json{{"toolName", entry->request.tool_name}, {"resolution", resolution}}));
  if (!entry->sender.send(std::move(answer)))
    return fail(fmt::format("receiver dropped for interaction: {}", interaction_id));
  return {};
}

std::size_t InteractionControlPlane::cancel_conversation_interactions(const std::string& conversation_id,
                                                                      const std::string& reason) {
  return cancel_conversation_interactions_counted(conversation_id, reason).delivered;
}

InteractionControlPlane::CancelCounts InteractionControlPlane::cancel_conversation_interactions_counted(
    const std::string& conversation_id, const std::string& reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    // Only the ids are collected here, and each entry is looked up again below, so the lock is
    // free between sends. An interaction registered after this snapshot is not cancelled by this
    // call.
    ids = pending_ids_of_conversation(entries_, conversation_id);
  }
  // With three ids, of which one is resolved meanwhile and one has lost its waiter, removed ends
  // at 2 and delivered at 1.
  CancelCounts counts;
  for (const auto& id : ids) {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;  // answered meanwhile by a resolve
      entry.emplace(std::move(it->second));
      entries_.erase(it);
    }
    ++counts.removed;
    logging::telemetry::record_diagnostic(
        metrics_home(),
        interaction_entry("interaction.resolve.completed", entry->request,
                          nlohmann::json{{"toolName", entry->request.tool_name}, {"resolution", "cancel"}}));
    if (entry->sender.send(interaction_answer::Cancel{reason})) ++counts.delivered;
  }
  return counts;
}

std::size_t InteractionControlPlane::count_conversation_interactions(
    const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  // The helper does not lock by itself and walks the whole map, so the cost grows with the entries
  // of all conversations.
  return count_pending_of_conversation(entries_, conversation_id);
}

std::vector<InteractionRequest> InteractionControlPlane::list_conversation_interactions(
    const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  return pending_requests_of_conversation(entries_, conversation_id);
}

std::optional<InteractionRequest> InteractionControlPlane::get_pending_interaction(
    const std::string& interaction_id) const {
  std::lock_guard lock(mutex_);
  // The copy outlives the entry, so holding it does not mean the interaction is still pending.
  return pending_request(entries_, interaction_id);
}

bool InteractionControlPlane::has_pending_interaction(const std::string& interaction_id) const {
  std::lock_guard lock(mutex_);
  // The answer can be stale once the lock is released; a later resolve may still report the id as
  // not found.
  return entries_.count(interaction_id) > 0;
}

}  // namespace tarvo::runtime::run
