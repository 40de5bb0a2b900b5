/*
 * Decides whether a failed call deserves another attempt, works out the wait before it and renders
 * errors as text. The retry decision rests on the error's message alone, so rewording a message
 * elsewhere can change what is retried. Nothing here keeps state between calls.
 */
#include "llm/provider_error.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "net/http_status.h"

namespace tarvo::llm {

bool is_retryable_provider_error(const Error& error) {
  const std::string& message = error.message();
  // A status settles the matter before any wording is looked at, so a message with status 400 that
  // also says "timeout" is not retried.
  if (auto status = net::status_from_error_text(message)) {
    switch (*status) {
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
        return true;
      default:
        return false;
    }
  }
  std::string lower = message;
  // Folds ASCII letters only, whatever the locale; the words below must stay in lower case to
  // match.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  static constexpr std::array<std::string_view, 6> kWords = {
      "timed out",          "timeout",    "error sending request", "connection reset",
      "connection refused", "broken pipe"};
  for (auto w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t retry_index, std::int64_t subsec_nanos) {
  // The cap of 30 keeps the shift within 64 bits; index 0 gives 1000 ms and index 2 gives 4000 ms.
  const std::int64_t base_ms = 1000LL << std::min<std::uint32_t>(retry_index, 30);
  const std::int64_t spread = std::max<std::int64_t>(base_ms / 4, 1);
  // For index 0 the spread is 250, so 123456887 ns leaves 137 and the wait becomes 1137 ms.
  const std::int64_t jitter = subsec_nanos < 0 ? 0 : subsec_nanos % spread;
  return std::chrono::milliseconds(base_ms + jitter);
}

std::chrono::milliseconds retry_backoff_delay(std::uint32_t retry_index) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t nanos = 0;
  if (since_epoch.count() >= 0) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000LL;
  }
  return retry_backoff_delay(retry_index, nanos);
}

std::string format_delay_seconds(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  // The point stops the stripping of zeros, so whole seconds survive: 10000 ms goes from "10.000"
  // over "10." to "10s".
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

std::string http_client_detail(const net::HttpError& error) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return fmt::format("http_client: timeout={} connect={} request={} body={} decode={} status={} url={}",
                     flag(error.is_timeout()), flag(error.is_connect()), flag(error.is_request()),
                     flag(error.is_body()), flag(error.is_decode()),
                     error.status() ? net::status_text(*error.status()) : std::string("-"),
                     error.url().empty() ? std::string("-") : error.url());
}

namespace {
std::string chain_text(const Error& error) {
  std::string out = error.message();
  std::size_t i = 1;
  for (const auto& cause : error.causes()) out += fmt::format("; caused_by[{}]: {}", i++, cause);
  return out;
}
}  // namespace

std::string format_error_chain(const Error& error) { return chain_text(error); }

std::string format_error_chain(const ProviderError& error) {
  std::string out = chain_text(error);
  if (error.http_failure()) out += "; " + http_client_detail(*error.http_failure());
  return out;
}

}  // namespace tarvo::llm
