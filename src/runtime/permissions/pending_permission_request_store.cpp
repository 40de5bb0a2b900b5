/*
 * Pairs each pending request with the sending end of a oneshot channel and hands the receiving end
 * to whoever inserted it. Resolving takes the entry out of the map and sends the answer through
 * the stored end, so a request is answered at most once. Cancelling a whole conversation goes
 * through the same resolve step, and the queries read the map under the same mutex.
 */
#include "runtime/permissions/pending_permission_request_store.h"

#include "common/async/oneshot.h"
#include "runtime/run/pending_entries.h"

namespace tarvo::runtime::permissions {

Result<PermissionResolutionReceiver> PendingPermissionRequestStore::insert_pending_permission_request(
    PendingPermissionRequest request) {
  auto [tx, rx] = async::make_oneshot<PermissionResolution>();
  std::lock_guard lock(mutex_);
  if (entries_.contains(request.tool_call_id))
    return fail("pending permission request already exists for tool_call_id: " + request.tool_call_id);
  // The key is copied first because the emplace call below moves the request, and its tool_call_id
  // with it, into the entry.
  std::string id = request.tool_call_id;
  entries_.emplace(std::move(id), Entry{std::move(request), std::move(tx)});
  // rx is a structured binding, which a return statement does not move implicitly.
  return std::move(rx);
}

std::optional<PendingPermissionRequest> PendingPermissionRequestStore::get_pending_permission_request(
    const std::string& tool_call_id) const {
  std::lock_guard lock(mutex_);
  return run::pending_request(entries_, tool_call_id);
}

std::vector<PendingPermissionRequest> PendingPermissionRequestStore::list_pending_permission_request_records(
    const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  return run::pending_requests_of_conversation(entries_, conversation_id);
}

Status PendingPermissionRequestStore::resolve_pending_permission_record(const std::string& tool_call_id,
                                                                        PermissionResolution resolution) {
  std::optional<async::OneshotSender<PermissionResolution>> sender;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(tool_call_id);
    if (it == entries_.end()) return fail("pending permission request not found: " + tool_call_id);
    // The sender must leave the entry before erase destroys it. Of two racing answers, the second
    // finds no entry and fails.
    sender = std::move(it->second.sender);
    entries_.erase(it);
  }
  // Sent with the lock released: the waiter may run at once and call back into the store.
  if (!sender || !sender->send(std::move(resolution))) return fail("failed to deliver permission resolution");
  return {};
}

std::size_t PendingPermissionRequestStore::remove_pending_permission_requests(
    const std::string& conversation_id, const std::string& message) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    // The lock covers just the collection of ids, since the resolve call below locks the same
    // non-recursive mutex. With three ids, one answered in between and two delivered, the result
    // is 2.
    ids = run::pending_ids_of_conversation(entries_, conversation_id);
  }
  std::size_t delivered = 0;
  for (const auto& id : ids) {
    // Already resolved meanwhile, or nobody waits: not counted.
    if (resolve_pending_permission_record(id, resolution::Cancel{message})) ++delivered;
  }
  return delivered;
}

std::size_t PendingPermissionRequestStore::count_pending_permission_requests(
    const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  return run::count_pending_of_conversation(entries_, conversation_id);
}

bool PendingPermissionRequestStore::has_pending_permission_request(const std::string& tool_call_id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(tool_call_id);
}

}  // namespace tarvo::runtime::permissions
