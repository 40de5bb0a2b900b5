#pragma once
// Awaiting a CancelToken: `co_await cancelled(token)` completes once the token is cancelled (at once when
// it already is). sleep_or_cancel sleeps but ends early on the token and says which happened.
//
//   if (co_await sleep_or_cancel(backoff, token) == WakeReason::Cancelled) co_return;
#include "common/async/clock.h"
#include "common/cancel_token.h"

namespace tarvo::async {

Task<void> cancelled(CancelToken token);

enum class WakeReason { Elapsed, Cancelled };

Task<WakeReason> sleep_or_cancel(Duration d, CancelToken token, Clock& clock = system_clock());
Task<WakeReason> sleep_until_or_cancel(Clock::MonoTime deadline, CancelToken token,
                                       Clock& clock = system_clock());

}  // namespace tarvo::async
