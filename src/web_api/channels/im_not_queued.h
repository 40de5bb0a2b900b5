#pragma once
// The text a chat reads when the conversation's queue refused its message.
#include <string>

#include "runtime/pending/pending_queue.h"

namespace tarvo::web_api {

// kImNotQueuedPrefix and the reason in Chinese; the queue's own (English) rendering goes to the log.
std::string im_not_queued_text(const runtime::pending::EnqueueError& error);

}  // namespace tarvo::web_api
