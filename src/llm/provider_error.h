#pragma once
// Failures of model calls: what an attempt's error message says (a status after "error ("), whether
// repeating the attempt may help, the back-off before the repetition, and the one-line rendering of an
// error with its causes for log lines.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/result.h"
#include "net/http_error.h"
#include "net/http_status.h"

namespace tarvo::llm {

// An attempt's error. When the failure came from the HTTP client, its flags travel along so log lines can
// show them; callers that only need the message treat it as a plain Error.
class ProviderError : public Error {
 public:
  ProviderError() = default;
  explicit ProviderError(std::string message) : Error(std::move(message)) {}
  explicit ProviderError(Error error) : Error(std::move(error)) {}
  explicit ProviderError(const net::HttpError& http) : Error(http), http_(http) {}

  const std::optional<net::HttpError>& http_failure() const { return http_; }

 private:
  std::optional<net::HttpError> http_;
};

template <class T>
using ProviderResult = tl::expected<T, ProviderError>;

inline tl::unexpected<ProviderError> provider_fail(std::string message) {
  return tl::unexpected<ProviderError>(ProviderError(std::move(message)));
}

// Shared with the session-key checks of auth, so it lives with the HTTP status texts.

// A found status decides alone (429, 500, 502, 503, 504); otherwise the transport words of the message do.
bool is_retryable_provider_error(const Error& error);

// 2^k seconds plus a jitter below a quarter of that, read from the wall clock's nanoseconds.
std::chrono::milliseconds retry_backoff_delay(std::uint32_t retry_index);
// The same with the jitter source given (nanoseconds within the current second).
std::chrono::milliseconds retry_backoff_delay(std::uint32_t retry_index, std::int64_t subsec_nanos);

// "1.137s": seconds with their decimal fraction.
std::string format_delay_seconds(std::chrono::milliseconds delay);

// The HTTP client's flags of a failure: "http_client: timeout=false connect=true ... url=...".
std::string http_client_detail(const net::HttpError& error);

// "message; caused_by[1]: cause; ...", then the HTTP client's flags when the failure came from it.
std::string format_error_chain(const Error& error);
std::string format_error_chain(const ProviderError& error);

}  // namespace tarvo::llm
