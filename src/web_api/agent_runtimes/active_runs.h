#pragma once
// The active run of each conversation, which the event emitter stamps on the events it forwards, and the
// runs whose failure their caller reports to the page itself.
#include <map>
#include <mutex>
#include <string>

#include "common/async/rw_lock.h"

namespace tarvo::web_api {

// Runs whose failure the caller tells the page itself (an employee's run task, with its report): the
// turn's closing "streaming:error", and the "streaming:done" and primary "agent:idle" after it, are held
// back, so the page hears each of the three once.
class CallerReportedEnds {
 public:
  void add(const std::string& run_id);
  void remove(const std::string& run_id);
  // Whether the event `name` of `run_id` (with `scope`, for "agent:idle") stays off the page.
  bool holds_back(const std::string& run_id, const std::string& name, const std::string& scope);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> runs_;  // run id -> its stream closed on an error
};

// Conversation id -> the id of its active run; read without waiting by the event emitter.
struct ActiveRuns {
  async::RwLock lock;
  std::map<std::string, std::string> runs;  // guarded by `lock`
  CallerReportedEnds caller_reported;
};

}  // namespace tarvo::web_api
