#pragma once
// The permit pools of the preview service: office conversions run one at a time, and so do workbook
// parses, each behind a pool of its own. A closed pool refuses every waiter with the message it is given.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "common/async/semaphore.h"
#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::documents {

class PreviewPermitPool {
 public:
  explicit PreviewPermitPool(std::size_t permits) : semaphore_(permits) {}
  // Wakes every waiter, which then fails; later acquisitions fail at once.
  void close();
  bool closed() const { return closed_.load(); }
  async::Semaphore& semaphore() { return semaphore_; }

 private:
  async::Semaphore semaphore_;
  std::atomic<bool> closed_{false};
};

inline constexpr const char* kConverterUnavailable = "Preview converter is unavailable";
inline constexpr const char* kParserUnavailable = "Spreadsheet preview parser is unavailable";

// Waits without a time limit for a permit of `pool`; the permit goes back when it is dropped. A closed
// pool gives `unavailable_message`.
async::Task<Result<async::Semaphore::Permit>> acquire_preview_permit(std::shared_ptr<PreviewPermitPool> pool,
                                                                     std::string unavailable_message);

}  // namespace tarvo::documents
