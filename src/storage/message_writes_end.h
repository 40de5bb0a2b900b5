#pragma once
// A program's end for the message write workers (storage/message_write_queue.h).
#include <chrono>

namespace tarvo::storage {

// Every live worker takes no new request, writes what is queued and ends; waits up to `limit` for them.
// For the program's end, once nothing schedules any more (its runtime stopped): a worker still writing
// while the statics are destroyed would reach the stores' shared state after it is gone, and a final
// answer queued at the signal would be lost. False when a worker was still busy at the limit.
bool finish_message_writes(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarvo::storage
