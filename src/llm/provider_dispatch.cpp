/*
 * Sends one model call to the gateway and repeats it while the failure is of a retryable kind and
 * attempts remain. dispatch_stream and dispatch_send own the retry loops; each attempt goes
 * through send_gateway_request, which builds the body off the I/O thread, opens the exchange and
 * logs it. An answer with any HTTP status counts as sent, and the caller of send_gateway_request
 * decides what it means. dispatch_stream hands back an open event stream whose body is still
 * unread, so a failure while reading it later is outside the retries; dispatch_send reads the
 * whole answer within the attempt.
 */
#include "llm/provider_dispatch.h"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/program_version.h"
#include "llm/complete_answer.h"
#include "llm/gate_log.h"
#include "llm/gate_log_events.h"
#include "llm/providers/tarvo_gateway_v2_request.h"
#include "llm/providers/tarvo_gateway_v2_stream.h"
#include "logging/logging.h"
#include "logging/logging_http_trace.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::llm {

namespace {

constexpr const char* kLogTarget = "app_lib::llm::gateway";

// The answer body of an open exchange as a chunk source; after a read failure the body is over.
class HttpBodySource final : public ByteChunkSource {
 public:
  explicit HttpBodySource(net::HttpStream stream) : stream_(std::move(stream)) {}
  async::Task<Result<std::optional<std::string>>> next_chunk() override {
    // Once the body has ended or failed, further calls report the end without touching the
    // connection.
    if (finished_) co_return std::optional<std::string>();
    auto chunk = co_await net::async_next_chunk(stream_);
    if (!chunk) {
      // Set before returning, so a read failure is reported once and the next call sees a normal
      // end.
      finished_ = true;
      co_return fail(Error(chunk.error().message()));
    }
    if (!*chunk) finished_ = true;
    co_return std::move(*chunk);
  }

 private:
  net::HttpStream stream_;
  bool finished_ = false;
};

// The gateway's own request id: "x-zuvon-request-id", else "x-request-id", when printable.
std::optional<std::string> gateway_request_id(const net::HttpResponseHead& head) {
  auto value = head.headers.get("x-zuvon-request-id");
  if (!value) value = head.headers.get("x-request-id");
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  return value;
}

// The whole body as text; an unreadable body gives the error.
async::Task<Result<std::string>> read_body_text(net::HttpStream& stream) {
  std::string bytes;
  for (;;) {
    auto chunk = co_await net::async_next_chunk(stream);
    if (!chunk) co_return fail(Error(static_cast<const Error&>(chunk.error())));
    if (!*chunk) break;
    bytes += **chunk;
  }
  // Decoded only when complete, because a chunk boundary can fall inside a multi-byte character.
  co_return net::decode_text(bytes, stream.head().charset());
}

// An exchange whose head has arrived and whose body is unread. The id links all log records of
// this attempt; a retry gets a new one.
struct SentRequest {
  std::string request_id;
  net::HttpStream stream;
};

// Builds the body, logs it, sends it; a failure without an answer is logged as request_error.
async::Task<ProviderResult<SentRequest>> send_gateway_request(ModelRequest request, ProviderConfig config,
                                                              bool stream) {
  // Checked before an id is drawn or anything is logged, so a wrong provider name leaves no
  // request record.
  if (config.provider != kGatewayProvider)
    co_return provider_fail("Unknown LLM provider: " + config.provider);
  const std::string endpoint = gateway_v2_endpoint();
  SentRequest sent;
  sent.request_id = new_gate_request_id();
  // The body holds the whole history, the system prompt and every tool's schema: building and writing
  // it takes milliseconds, which an I/O thread serving every other connection cannot spare. The work
  // owns its inputs: a call aborted meanwhile resumes at once while the body is still being built.
  struct Built {
    net::HttpRequest http;
    std::shared_ptr<const providers::GatewayV2Request> body;
  };
  auto blocking_work = [request = std::move(request), config, stream, endpoint]() mutable {
    // Shared because two users need it: the HTTP body is written from it here, and the log job
    // renders it again later.
    auto body = std::make_shared<const providers::GatewayV2Request>(
        providers::build_v2_request(std::move(request), config.gateway_model, config.include_tools, stream));
    Built out{net::HttpRequest::post(endpoint), body};
    providers::add_v2_authorization(out.http, config.api_key);
    providers::write_v2_request_body(out.http, *body);
    return out;
  };
  auto built = co_await async::run_blocking(std::move(blocking_work));
  if (!built) co_return provider_fail(built.error().message());
  net::HttpRequest http = std::move(built->http);

  // The request's log record (a second rendering of the whole body) is built while the request travels;
  // it is written before any later record of this request, which waits for it.
  auto logged = async::spawn(async::Runtime::current().executor(),
                             [body = std::move(built->body), endpoint, id = sent.request_id]() -> async::Task<void> {
                               (void)co_await async::run_blocking([&] { log_gateway_request(id, endpoint, *body); });
                             });
  net::HttpClient client = logging::build_traced_http_client(build_provider_http_client());
  // A streamed answer is read on the stream context (a model step's loop runs there): driven there too,
  // its deltas reach the reader without another thread to wake for each.
  boost::asio::io_context* driver = nullptr;
  if (stream && async::Runtime::on_io_thread()) {
    const async::Executor ex = async::Runtime::current().stream_executor();
    // `target` gives null when the executor is not an io_context's own; `driver` then stays null
    // and the ordinary open below is used.
    if (const auto* lane = ex.target<boost::asio::io_context::executor_type>()) driver = &lane->context();
  }
  // Optional so that either branch can construct the result in place.
  std::optional<net::HttpResult<net::HttpStream>> answer;
  if (driver) {
    answer.emplace(co_await net::async_open_stream_on(client, std::move(http), *driver));
  } else {
    answer.emplace(co_await net::async_open_stream(client, std::move(http)));
  }
  auto opened = std::move(*answer);
  (void)co_await logged.join();
  // The log job has been joined by now, so the request's record precedes the error or status
  // record written below.
  if (!opened) {
    ProviderError error(opened.error());
    log_gateway_request_error(sent.request_id, format_gateway_error_chain(error));
    co_return tl::unexpected(std::move(error));
  }
  sent.stream = std::move(*opened);
  // Written for error statuses too; a non-2xx answer still leaves this function as a success.
  log_gateway_response_status(sent.request_id, static_cast<std::uint16_t>(sent.stream.status()),
                              gateway_request_id(sent.stream.head()));
  co_return sent;
}

// One non-streamed attempt.
async::Task<ProviderResult<CompleteReply>> send_once(ModelRequest request, ProviderConfig config) {
  auto sent = co_await send_gateway_request(std::move(request), config, false);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  const int status = sent->stream.status();
  std::string content_type = sent->stream.head().headers.get("Content-Type").value_or("");
  // An unprintable content type is treated as missing, which sends the answer down the JSON path.
  if (!is_visible_header_value(content_type)) content_type.clear();

  // The gateway may answer a non-streamed request with an event stream; its events are then folded
  // into one reply. Thinking deltas, notices and other events add nothing to it.
  if (status >= 200 && status <= 299 && content_type.find("text/event-stream") != std::string::npos) {
    auto events =
        providers::open_v2_event_stream(std::make_unique<HttpBodySource>(std::move(sent->stream)), sent->request_id);
    CompleteReply reply;
    while (auto item = co_await events->next()) {
      if (auto* t = item->get_if<StreamEvent::TextDelta>()) {
        reply.text += t->text;
      } else if (auto* b = item->get_if<StreamEvent::ThinkingBlock>()) {
        reply.thinking_blocks.push_back(b->block);
      } else if (auto* c = item->get_if<StreamEvent::ToolCall>()) {
        reply.tool_calls.push_back(c->call);
      } else if (auto* d = item->get_if<StreamEvent::Done>()) {
        // Done carries the final counts and ends the reading, so events behind it are not looked
        // at.
        reply.stop_reason = d->stop_reason;
        reply.input_tokens = d->input_tokens;
        reply.output_tokens = d->output_tokens;
        reply.cache_read_tokens = d->cache_read_tokens;
        reply.cache_write_tokens = d->cache_write_tokens;
        break;
      } else if (auto* e = item->get_if<StreamEvent::Error>()) {
        // An error event fails the attempt and drops the text gathered so far.
        co_return provider_fail(e->text);
      }
    }
    co_return reply;
  }

  // Read before the status is judged, since an error answer's body goes into the message as well.
  auto text = co_await read_body_text(sent->stream);
  if (status >= 200 && status <= 299) {
    if (!text) co_return tl::unexpected(ProviderError(text.error()));
    log_gateway_response_body(sent->request_id, static_cast<std::uint16_t>(status), *text);
    auto value = parse_json(*text);
    if (!value)
      co_return provider_fail("Tarvo v2 non-stream response is not JSON: " + value.error().message());
    co_return reply_from_answer_json(*value);
  }
  // With an error status an unreadable body becomes "", so the caller learns the HTTP status and
  // not the read failure.
  const std::string body_text = text ? *text : std::string();
  log_gateway_response_body(sent->request_id, static_cast<std::uint16_t>(status), body_text);
  co_return provider_fail(
      fmt::format("Tarvo v2 non-stream error ({}): {}", net::status_text(status), body_text));
}

// `n` counts from 1 and names the attempt that has just failed, not the one to come.
std::string attempt_line(const char* loop, int n, std::chrono::milliseconds delay, const std::string& chain) {
  return fmt::format("[retry] {} failed (attempt {}/{}, retrying in {}): {}", loop, n, kMaxProviderAttempts,
                     format_delay_seconds(delay), chain);
}

}  // namespace

net::HttpClient build_provider_http_client() {
  // Only connecting gets a limit here, 30 seconds. If no client can be built with these options,
  // one with the default options is used.
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  auto built = net::HttpClient::build(options);
  if (built) return std::move(*built);
  return net::HttpClient(net::HttpClientOptions{});
}

std::string gateway_v2_endpoint() {
  return auth::resolve_cloud_base_urls(is_beta_version()).tenant + providers::kGatewayV2Path;
}

async::Task<ProviderResult<ProviderStreamBox>> select_provider_stream(ModelRequest request,
                                                                      ProviderConfig config) {
  auto sent = co_await send_gateway_request(std::move(request), config, true);
  if (!sent) co_return tl::unexpected(std::move(sent.error()));
  const int status = sent->stream.status();
  // The source takes over the connection, so it lives as long as the returned stream. Any other
  // status is read to its end and becomes an error that dispatch_stream may retry.
  if (status >= 200 && status <= 299) {
    write_gate_event("gateway.stream_started", sent->request_id, nlohmann::json::object());
    co_return providers::open_v2_event_stream(std::make_unique<HttpBodySource>(std::move(sent->stream)),
                                   sent->request_id);
  }
  auto text = co_await read_body_text(sent->stream);
  const std::string body_text = text ? *text : std::string();
  log_gateway_response_body(sent->request_id, static_cast<std::uint16_t>(status), body_text);
  co_return provider_fail(fmt::format("Tarvo v2 stream error ({}): {}", net::status_text(status), body_text));
}

// Each attempt works on copies of `request`; they share the immutable message vector, so a retry
// does not duplicate the history. Both waits, for the provider and for the backoff, race against
// the cancel signal when there is one.
async::Task<ProviderResult<ProviderStreamBox>> dispatch_stream(
    ModelRequest request, ProviderConfig config, std::optional<async::CancelSignalReceiver> cancel,
    async::Clock& clock, ProviderRetryObserver on_retry) {
  std::optional<ProviderError> last_error;
  for (int k = 0; k < kMaxProviderAttempts; ++k) {
    const int n = k + 1;
    // Catches a cancellation that arrived between two waits, for example while `on_retry` ran,
    // before another request is sent.
    if (cancel && cancel->current()) co_return provider_fail(kCancelledBeforeProviderStream);

    ProviderResult<ProviderStreamBox> result;
    if (cancel) {
      // The signal first: an attempt aborted by it ends with a value of its own, which must not win.
      auto which = co_await async::select_biased(cancel->changed(), select_provider_stream(request, config));
      if (which.index() == 0) {
        // A false result from the wait is treated as a cancellation, whatever the current value
        // is.
        if (!std::get<0>(which) || cancel->current()) co_return provider_fail(kCancelledBeforeProviderStream);
        continue;  // a change that is not a cancellation still uses up the attempt
      }
      result = std::move(std::get<1>(which));
    } else {
      result = co_await select_provider_stream(request, config);
    }

    if (result) {
      if (k > 0)
        TLOG_INFO(kLogTarget, "[retry] dispatch_stream succeeded on attempt {} for provider '{}'", n,
                  config.provider);
      co_return std::move(*result);
    }
    ProviderError error = std::move(result.error());
    // Tested before the backoff, so the last failure is returned at once without a pointless wait.
    if (n == kMaxProviderAttempts) {
      TLOG_ERROR(kLogTarget, "[retry] dispatch_stream failed after {} attempts: {}", n,
                 format_error_chain(error));
      co_return tl::unexpected(std::move(error));
    }
    if (!is_retryable_provider_error(error)) {
      // A failure of the first attempt is returned without a log line here; the line is only for
      // calls that had been retried.
      if (k > 0)
        TLOG_ERROR(kLogTarget, "[retry] dispatch_stream failed after {} attempts: {}", n,
                   format_error_chain(error));
      co_return tl::unexpected(std::move(error));
    }
    // The delay is picked by the zero-based `k`, while the log line and the observer get the
    // one-based `n`.
    const auto delay = retry_backoff_delay(static_cast<std::uint32_t>(k));
    TLOG_WARN(kLogTarget, "{}", attempt_line("dispatch_stream", n, delay, format_error_chain(error)));
    if (on_retry) {
      ProviderRetry retry{n, delay, format_error_chain(error)};
      // Awaited, so the observer finishes before the backoff starts and its own time comes on top
      // of the delay.
      co_await on_retry(std::move(retry));
    }
    // Kept for the case where a later attempt is used up by a change that is no cancellation: if
    // the last one goes that way, the loop ends and this error is what the caller gets.
    last_error = std::move(error);
    if (cancel) {
      auto which = co_await async::select_biased(cancel->changed(), clock.sleep_for(delay));
      // A change that is no cancellation cuts the wait short, and the next attempt starts at once.
      if (which.index() == 0 && (!std::get<0>(which) || cancel->current()))
        co_return provider_fail(kCancelledBeforeProviderStream);
    } else {
      co_await clock.sleep_for(delay);
    }
  }
  if (last_error) co_return tl::unexpected(std::move(*last_error));
  // Reached when every attempt was used up by such changes and no provider error was ever seen.
  co_return provider_fail("All retry attempts exhausted");
}

// The same retry rule as dispatch_stream, without a cancel signal or an observer: once started, it
// ends only with a reply, a lasting error or the last attempt.
async::Task<ProviderResult<CompleteReply>> dispatch_send(ModelRequest request, ProviderConfig config,
                                                         async::Clock& clock) {
  for (int n = 1;; ++n) {
    auto result = co_await send_once(request, config);
    if (result) {
      if (n > 1)
        TLOG_INFO(kLogTarget, "[retry] dispatch_send succeeded on attempt {} for provider '{}'", n,
                  config.provider);
      co_return std::move(*result);
    }
    ProviderError error = std::move(result.error());
    if (n < kMaxProviderAttempts && is_retryable_provider_error(error)) {
      // `n` starts at 1, so the first wait uses step 0 and the second step 1, the same steps
      // dispatch_stream takes.
      const auto delay = retry_backoff_delay(static_cast<std::uint32_t>(n - 1));
      TLOG_WARN(kLogTarget, "{}", attempt_line("dispatch_send", n, delay, format_error_chain(error)));
      co_await clock.sleep_for(delay);
      continue;
    }
    if (n > 1)
      TLOG_ERROR(kLogTarget, "[retry] dispatch_send failed after {} attempts: {}", n,
                 format_error_chain(error));
    co_return tl::unexpected(std::move(error));
  }
}

}  // namespace tarvo::llm
