#include "web_api/agent_runtimes/active_runs.h"

namespace tarvo::web_api {

void CallerReportedEnds::add(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.insert_or_assign(run_id, false);
}

void CallerReportedEnds::remove(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

bool CallerReportedEnds::holds_back(const std::string& run_id, const std::string& name,
                                    const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return false;
  if (name == "streaming:error") {
    it->second = true;
    return true;
  }
  // A run that ends well keeps its own end events: its caller reports nothing then.
  if (!it->second) return false;
  return name == "streaming:done" || (name == "agent:idle" && scope == "primary");
}

}  // namespace tarvo::web_api
