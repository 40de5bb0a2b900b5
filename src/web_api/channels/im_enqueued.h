#pragma once
// Where an IM message stands in its conversation's queue once the road asked the queue to take it.
#include <string>

#include "runtime/pending/pending_queue.h"

namespace tarvo::web_api {

enum class EnqueuedAs {
  NotOnFile,  // refused, or never reached the file
  HandedOut,  // on file and handed to this road to run now
  Waits,      // on file behind the conversation's turn
  Other,      // on file, waiting for something else (a confirmation)
};

EnqueuedAs enqueued_as(const runtime::pending::EnqueueResult& outcome);

// For an enqueue that ended without an answer (cut off while it waited for the file): what the queue holds
// of the item. One it handed out is this road's to run under its id, exactly as if the answer had come.
EnqueuedAs held_after_cut_enqueue(runtime::pending::PendingQueueManager& queue, const std::string& session_id,
                                  const std::string& item_id);

}  // namespace tarvo::web_api
