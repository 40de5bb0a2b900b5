#pragma once
// The slot through which drained messages start their turns. The host installs one implementation (it
// starts app runs itself and hands IM messages to their channel's turn runner); until then drains leave
// the queue alone.
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/pending/pending_chat_request.h"

namespace tarvo::runtime::pending {

// A failure that retrying cannot mend (the channel is gone for good): the queue stops retrying at once.
struct PermanentPendingDispatchError {
  std::string message;
  bool operator==(const PermanentPendingDispatchError&) const = default;
};

// Any other Error is retried with back-off.
using PendingDispatchError = std::variant<Error, PermanentPendingDispatchError>;
using PendingDispatchStatus = tl::expected<void, PendingDispatchError>;

std::string pending_dispatch_error_text(const PendingDispatchError& error);
inline bool is_permanent(const PendingDispatchError& error) {
  return std::holds_alternative<PermanentPendingDispatchError>(error);
}

class PendingDispatcher {
 public:
  virtual ~PendingDispatcher() = default;
  // Succeeds once the turn has been started or handed on.
  virtual async::Task<PendingDispatchStatus> dispatch(PendingChatRequest request) = 0;
};

}  // namespace tarvo::runtime::pending
