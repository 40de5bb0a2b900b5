/*
 * Keeps the latest reachability status by running one coroutine loop fed by a timer and a small
 * request queue. Each turn waits for a tick or a request, sends a HEAD, turns the answer or error
 * into a status, stores it under a mutex and emits an event when the status kind differs from the
 * stored one. The loop then hands that kind to the schedule and builds a new timer when the period
 * changes. Stopping sets a flag first and queues a request second, so that a waiting loop wakes
 * and sees the flag.
 */
#include "runtime/network/probe.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>
#include <variant>

#include "auth/cloud_endpoints.h"
#include "common/async/interval.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/program_version.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "runtime/events/host_event_emitter.h"

namespace tarvo::runtime::network {

namespace {

constexpr const char* kTarget = "app_lib::runtime::network::probe";

// Wall time serves the timestamps and the request gate; probe durations are taken from the
// monotonic clock instead, so setting the system time does not distort them.
std::int64_t wall_ms(const async::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// Clamped to the 32-bit range: a zero or negative span gives 0, and a span above 4294967295 ms
// stays at that maximum instead of wrapping in the cast.
std::uint32_t elapsed_ms(async::Clock::MonoTime start, async::Clock::MonoTime end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())));
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

std::string_view network_status_kind_text(NetworkStatusKind kind) {
  switch (kind) {
    case NetworkStatusKind::Online:
      return "online";
    case NetworkStatusKind::Offline:
      return "offline";
    case NetworkStatusKind::ServerDegraded:
      return "server-degraded";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; it
  // reads as offline.
  return "offline";
}

std::string_view network_error_kind_text(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::Timeout:
      return "timeout";
    case NetworkErrorKind::Dns:
      return "dns";
    case NetworkErrorKind::ConnectRefused:
      return "connect_refused";
    case NetworkErrorKind::Tls:
      return "tls";
    case NetworkErrorKind::Other:
      return "other";
  }
  return "other";
}

std::string_view network_error_kind_name(NetworkErrorKind kind) {
  switch (kind) {
    case NetworkErrorKind::Timeout:
      return "Timeout";
    case NetworkErrorKind::Dns:
      return "Dns";
    case NetworkErrorKind::ConnectRefused:
      return "ConnectRefused";
    case NetworkErrorKind::Tls:
      return "Tls";
    case NetworkErrorKind::Other:
      return "Other";
  }
  return "Other";
}

nlohmann::json network_status_json(const NetworkStatus& s) {
  // Byte order of the keys is also their declared order.
  nlohmann::json out = nlohmann::json::object();
  // Both arms are built as json because the conditional operator needs one common type. An absent
  // value is written as null, so the key is there either way.
  out["errorKind"] =
      s.error_kind ? nlohmann::json(std::string(network_error_kind_text(*s.error_kind))) : nlohmann::json(nullptr);
  out["lastCheckAtMs"] = s.last_check_at_ms;
  out["latencyMs"] = s.latency_ms ? nlohmann::json(*s.latency_ms) : nlohmann::json(nullptr);
  out["status"] = std::string(network_status_kind_text(s.status));
  return out;
}

// The tests run in order and the first match decides: a text with both "lookup" and "tls" is Dns.
// "Connection refused" misses the first test and matches "refused", giving ConnectRefused.
NetworkErrorKind classify_connect_failure(std::string_view description) {
  std::string lower(description);
  // std::tolower is undefined for negative values other than EOF, so the lambda takes each byte as
  // unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains(lower, "dns") || contains(lower, "name resolution") || contains(lower, "lookup"))
    return NetworkErrorKind::Dns;
  if (contains(lower, "refused")) return NetworkErrorKind::ConnectRefused;
  if (contains(lower, "certificate") || contains(lower, "tls") || contains(lower, "ssl")) return NetworkErrorKind::Tls;
  return NetworkErrorKind::Other;
}

NetworkStatus classify_probe_result(const net::HttpResult<net::HttpResponse>& answer, std::uint32_t elapsed,
                                    std::int64_t now_ms) {
  NetworkStatus out;
  out.last_check_at_ms = now_ms;
  if (answer) {
    const int code = answer->status();
    out.latency_ms = elapsed;
    // An answer of any other class still shows that the server was reached, so a 404 counts as
    // Online and a 503 as degraded. error_kind stays unset on both paths.
    if (code >= 500 && code <= 599) {
      out.status = NetworkStatusKind::ServerDegraded;
      TLOG_WARN(kTarget, "network probe degraded: http_status={} elapsed_ms={}", code, elapsed);
    } else {
      out.status = NetworkStatusKind::Online;
      TLOG_DEBUG(kTarget, "network probe ok: status=online latency_ms={}", elapsed);
    }
    return out;
  }
  const net::HttpError& e = answer.error();
  // The client's one-line description: its message with the causes it carries, so the words of the
  // underlying failure ("Connection refused") are there to be found.
  const std::string description = e.full_text();
  NetworkErrorKind kind = NetworkErrorKind::Other;
  // The timeout test comes first, so an error that reports both timeout and connect is a Timeout
  // and its words are not searched. latency_ms stays unset for failures.
  if (e.is_timeout())
    kind = NetworkErrorKind::Timeout;
  else if (e.is_connect())
    kind = classify_connect_failure(description);
  out.status = NetworkStatusKind::Offline;
  out.error_kind = kind;
  TLOG_WARN(kTarget, "network probe failed: kind=Some({}) error=\"{}\" elapsed_ms={}", network_error_kind_name(kind),
            description, elapsed);
  return out;
}

// Returns a value only on a change, so the loop can keep its running timer otherwise. After an
// offline result has set 10 s, good results one and two return nothing, and the third makes good_
// 3 and returns 30 s. An offline result in between sets the count back to 0. A degraded server
// counts as good here.
std::optional<std::chrono::seconds> ProbeSchedule::after(NetworkStatusKind status) {
  std::chrono::seconds next = period_;
  if (status == NetworkStatusKind::Offline) {
    good_ = 0;
    next = kOffline;
  } else {
    // Stops at the maximum, since a wrap to 0 would start the count again.
    if (good_ < std::numeric_limits<std::uint32_t>::max()) ++good_;
    if (period_ == kOffline && good_ > 2) next = kNormal;
  }
  if (next == period_) return std::nullopt;
  period_ = next;
  return next;
}

// clock_ reads the member options_, which is declared before it and so is already filled. The
// probe does not own the clock: one passed in must outlive it.
NetworkProbe::NetworkProbe(net::HttpClient client, std::shared_ptr<events::HostEventEmitter> emitter,
                           NetworkProbeOptions options)
    : client_(std::move(client)),
      event_emitter_(std::move(emitter)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &async::system_clock()) {
  auto [tx, rx] = async::make_channel<ProbeRequest>(kRequestQueue);
  request_sender_.emplace(std::move(tx));
  request_receiver_slot_.emplace(std::move(rx));
}

std::shared_ptr<NetworkProbe> NetworkProbe::create(net::HttpClient client, std::shared_ptr<events::HostEventEmitter> emitter,
                                                   NetworkProbeOptions options) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<NetworkProbe>(new NetworkProbe(std::move(client), std::move(emitter), std::move(options)));
}

// Taking the shared_ptr by value keeps the probe alive in the coroutine frame while the request is
// in flight.
async::Task<void> NetworkProbe::probe_once(std::shared_ptr<NetworkProbe> self) {
  async::Clock& clock = *self->clock_;
  const std::string url =
      self->options_.target ? self->options_.target() : auth::resolve_cloud_base_urls(is_beta_version()).tenant;
  const auto start = clock.now();
  net::HttpClient client = self->client_;
  net::HttpRequest request = net::HttpRequest::head(url);
  auto answer = co_await net::async_send(std::move(client), std::move(request));
  const NetworkStatus result = classify_probe_result(answer, elapsed_ms(start, clock.now()), wall_ms(clock));

  bool changed = false;
  {
    // Comparing and storing under one lock keeps two overlapping probes from both reporting the
    // same change. Only the status kind is compared: offline by dns followed by offline by timeout
    // updates the slot without an event. The lock ends before the emit, so code run by the emit
    // can read the current status without a deadlock.
    std::lock_guard lock(self->status_mutex_);
    changed = !self->status_slot_ || self->status_slot_->status != result.status;
    self->status_slot_ = result;
  }
  if (!changed) co_return;
  TLOG_INFO(kTarget, "network status changed -> {}", network_status_kind_text(result.status));
  if (!self->event_emitter_) co_return;
  if (Status sent = self->event_emitter_->emit("network:status", network_status_json(result)); !sent)
    TLOG_WARN(kTarget, "emit network:status failed: {}", sent.error().message());
}

async::Task<void> NetworkProbe::run_loop(std::shared_ptr<NetworkProbe> self) {
  std::optional<async::Receiver<ProbeRequest>> requests;
  {
    std::lock_guard lock(self->receiver_mutex_);
    // A moved-from optional still holds a value, so without the reset a second call would find a
    // receiver here and run on it.
    requests = std::move(self->request_receiver_slot_);
    self->request_receiver_slot_.reset();
  }
  if (!requests) {
    TLOG_WARN(kTarget, "network probe: run_loop called twice, ignoring");
    co_return;
  }
  self->loop_running_ = true;
  // Announces the end on every way out of the loop, so stop() never waits for a loop that is gone.
  struct EndSignal {
    NetworkProbe* probe;
    ~EndSignal() {
      // Cleared before the signal, so a stop() that comes later returns at once.
      probe->loop_running_ = false;
      probe->loop_ended_.notify_one();
    }
  } end_signal{self.get()};
  async::Clock& clock = *self->clock_;
  ProbeSchedule schedule;
  auto timer = std::make_unique<async::Interval>(schedule.period(), async::MissedTicks::Skip, clock);
  timer->reset();  // the first tick one period from now: the first probe is the one below
  for (bool first = true;; first = false) {
    if (!first) {
      auto tick = timer->tick();
      auto request = requests->ready();
      // Index 1 is the request. When the tick wins, a waiting request stays queued for a later
      // turn.
      auto woke = co_await async::select_random(std::move(tick), std::move(request));
      if (woke.index() == 1) (void)requests->try_receive();  // each queued request is one probe
    }
    // Checked between the wait and the probe, so the request queued by stop() ends the loop
    // without costing another probe. stopping_ is not cleared again, so a loop started after
    // stop() ends here too.
    if (self->stopping_) co_return;
    co_await probe_once(self);
    std::optional<NetworkStatusKind> latest;
    {
      std::lock_guard lock(self->status_mutex_);
      if (self->status_slot_) latest = self->status_slot_->status;
    }
    if (!latest) continue;
    if (auto period = schedule.after(*latest)) {
      // Replaced only when the period changes; a new timer on each turn would push the next tick
      // back after every requested probe.
      timer = std::make_unique<async::Interval>(*period, async::MissedTicks::Skip, clock);
      timer->reset();
    }
  }
}

async::Task<void> NetworkProbe::stop() {
  stopping_ = true;
  if (!loop_running_) co_return;
  // Wakes a loop that waits for its next tick; a full queue wakes it as well.
  if (request_sender_) (void)request_sender_->try_send(ProbeRequest{});
  co_await loop_ended_.notified();
}

bool NetworkProbe::request_network_probe() {
  std::lock_guard lock(request_mutex_);
  const std::int64_t now = wall_ms(*clock_);
  // With a request accepted at 5000 ms, one at 5999 is refused and one at 6000 passes. The time is
  // noted only after a successful send, so a full queue does not use up the gate.
  if (now - last_request_at_ms_ < kRequestGateMs) return false;
  if (!request_sender_ || !request_sender_->try_send(ProbeRequest{})) return false;
  last_request_at_ms_ = now;
  return true;
}

std::optional<NetworkStatus> NetworkProbe::current_network_status() const {
  std::lock_guard lock(status_mutex_);
  return status_slot_;
}

}  // namespace tarvo::runtime::network
