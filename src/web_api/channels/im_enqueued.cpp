/*
 * Reduces an enqueue to one EnqueuedAs value, from the queue's answer or, when that was cut off,
 * from what the queue holds.
 */
#include "web_api/channels/im_enqueued.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "runtime/events/pending_item.h"

namespace tarvo::web_api {

EnqueuedAs enqueued_as(const runtime::pending::EnqueueResult& outcome) {
  // Must come first: the lines below dereference the result, which holds no variant on an error.
  if (!outcome) return EnqueuedAs::NotOnFile;
  if (std::holds_alternative<runtime::pending::enqueue_outcome::DispatchNow>(*outcome)) return EnqueuedAs::HandedOut;
  if (std::holds_alternative<runtime::pending::enqueue_outcome::Queued>(*outcome)) return EnqueuedAs::Waits;
  return EnqueuedAs::Other;
}

EnqueuedAs held_after_cut_enqueue(runtime::pending::PendingQueueManager& queue, const std::string& session_id,
                                  const std::string& item_id) {
  // A fresh item is held only where the enqueue put it: in flight when handed out, else waiting.
  if (queue.item_held(session_id, item_id)) return EnqueuedAs::HandedOut;
  const std::vector<runtime::events::PendingItem> waiting = queue.pending_items_snapshot(session_id);
  const bool waits = std::any_of(waiting.begin(), waiting.end(),
                                 [&](const runtime::events::PendingItem& i) { return i.id == item_id; });
  // An item in neither place is NotOnFile, on which queue_im_message leaves the message
  // unacknowledged; Other is never returned here.
  return waits ? EnqueuedAs::Waits : EnqueuedAs::NotOnFile;
}

}  // namespace tarvo::web_api
