#pragma once
// The active run of each conversation, which the event emitter stamps on the events it forwards.
#include <map>
#include <string>

#include "common/async/rw_lock.h"

namespace tarvo::web_api {

// Conversation id -> the id of its active run; read without waiting by the event emitter.
struct ActiveRuns {
  async::RwLock lock;
  std::map<std::string, std::string> runs;  // guarded by `lock`
};

}  // namespace tarvo::web_api
