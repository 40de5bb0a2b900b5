#pragma once
// Model calls to a provider: one streamed attempt (select_provider_stream), the streaming retry loop that
// watches the run's cancellation signal (dispatch_stream), and the non-streamed call with its own retries
// (dispatch_send). "tarvo-v2", the maker's gateway, is the only provider served.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/async/cancel_signal.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "llm/provider_error.h"
#include "llm/provider_stream.h"

namespace tarvo::net {
class HttpClient;
}

namespace tarvo::llm {

inline constexpr const char* kGatewayProvider = "tarvo-v2";
inline constexpr const char* kCancelledBeforeProviderStream = "llm_stream_cancelled_before_provider_stream";
inline constexpr int kMaxProviderAttempts = 4;

struct ProviderConfig {
  std::string provider;
  std::string api_key;
  std::string model_hint;
  std::string gateway_model;
  bool include_tools = true;
};

// A client with a 30 s connection limit and no overall limit (defaults otherwise).
net::HttpClient build_provider_http_client();

// The tenant base URL followed directly by /tarvo/v2/ai/responses.
std::string gateway_v2_endpoint();

// One attempt: one request, never retried.
async::Task<ProviderResult<ProviderStreamBox>> select_provider_stream(ModelRequest request,
                                                                      ProviderConfig config);

// A failed attempt that is tried again, told before the wait: which attempt failed (1 for the first), the
// wait and the failure's text.
struct ProviderRetry {
  int attempt = 0;
  std::chrono::milliseconds delay{0};
  std::string error;
};
// Awaited once per retry, so that whoever watches the call (the chat step and its page) learns of each one.
using ProviderRetryObserver = std::function<async::Task<void>(ProviderRetry)>;

// Up to four attempts with back-off; a receiver makes every attempt and wait race its cancellation.
async::Task<ProviderResult<ProviderStreamBox>> dispatch_stream(
    ModelRequest request, ProviderConfig config,
    std::optional<async::CancelSignalReceiver> cancel, async::Clock& clock = async::system_clock(),
    ProviderRetryObserver on_retry = {});

// The whole reply without streaming, with the same retry policy and no cancellation handle.
async::Task<ProviderResult<CompleteReply>> dispatch_send(ModelRequest request,
                                                         ProviderConfig config,
                                                         async::Clock& clock = async::system_clock());

}  // namespace tarvo::llm
