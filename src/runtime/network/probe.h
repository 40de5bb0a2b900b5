#pragma once
// Whether the maker's cloud can be reached: a HEAD request to the tenant service every 30 seconds (every
// 10 seconds while offline), the latest result kept for the status route, and "network:status" sent on the
// first result and on every change of its status. The front end may ask for an extra probe at most once a
// second, with at most four waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/notify.h"
#include "common/async/task_fwd.h"
#include "net/http_client.h"

namespace tarvo::runtime {
namespace events { class HostEventEmitter; }
}

namespace tarvo::runtime::network {

enum class NetworkStatusKind { Online, Offline, ServerDegraded };
enum class NetworkErrorKind { Timeout, Dns, ConnectRefused, Tls, Other };

struct NetworkStatus {
  std::optional<std::uint32_t> latency_ms;  // present when an HTTP answer arrived
  std::int64_t last_check_at_ms = 0;        // wall clock at the end of the probe
  NetworkStatusKind status = NetworkStatusKind::Offline;
  std::optional<NetworkErrorKind> error_kind;  // offline only
  bool operator==(const NetworkStatus&) const = default;
};

std::string_view network_status_kind_text(NetworkStatusKind kind);  // "online", "offline", "server-degraded"
std::string_view network_error_kind_text(NetworkErrorKind kind);    // "timeout", "dns", ...
std::string_view network_error_kind_name(NetworkErrorKind kind);    // "Timeout", "Dns", ... (log lines)
// {"errorKind", "lastCheckAtMs", "latencyMs", "status"}, nulls for what is absent.
nlohmann::json network_status_json(const NetworkStatus& status);

// The kind of a connection failure by the words of its description (lower-cased here).
NetworkErrorKind classify_connect_failure(std::string_view description);
// The result of one HEAD exchange that took `elapsed_ms`.
NetworkStatus classify_probe_result(const net::HttpResult<net::HttpResponse>& answer, std::uint32_t elapsed_ms,
                                    std::int64_t now_ms);

// The period rule after each result: 10 s from an offline result on, back to 30 s after three results in a
// row that are not offline.
class ProbeSchedule {
 public:
  static constexpr std::chrono::seconds kNormal{30};
  static constexpr std::chrono::seconds kOffline{10};
  // The new period when it changes.
  std::optional<std::chrono::seconds> after(NetworkStatusKind status);
  std::chrono::seconds period() const { return period_; }

 private:
  std::chrono::seconds period_ = kNormal;
  std::uint32_t good_ = 0;
};

struct NetworkProbeOptions {
  // The URL probed, read afresh for each probe; unset: the tenant base URL of the cloud endpoints.
  std::function<std::string()> target;
  async::Clock* clock = nullptr;  // unset: the system clocks
};

class NetworkProbe {
 public:
  static constexpr std::size_t kRequestQueue = 4;
  static constexpr std::int64_t kRequestGateMs = 1000;

  // `client` carries the 5-second limit per request.
  static std::shared_ptr<NetworkProbe> create(net::HttpClient client, std::shared_ptr<events::HostEventEmitter> emitter,
                                              NetworkProbeOptions options = {});

  // Probes at once, then on the schedule and on each queued request, until the process ends. Only the
  // first call runs; a second one logs and returns.
  static async::Task<void> run_loop(std::shared_ptr<NetworkProbe> self);
  // Ends the loop and waits for it (a probe in flight ends first, within its request limit), so nothing of
  // the probe runs once the server that started it has gone. Without a running loop it returns at once.
  async::Task<void> stop();
  // One probe: HEAD, classify, store, announce a change.
  static async::Task<void> probe_once(std::shared_ptr<NetworkProbe> self);

  // True when a probe request was queued.
  bool request_network_probe();
  std::optional<NetworkStatus> current_network_status() const;

 private:
  struct ProbeRequest {};
  NetworkProbe(net::HttpClient client, std::shared_ptr<events::HostEventEmitter> emitter, NetworkProbeOptions options);

  net::HttpClient client_;
  std::shared_ptr<events::HostEventEmitter> event_emitter_;
  NetworkProbeOptions options_;
  async::Clock* clock_;

  mutable std::mutex status_mutex_;
  std::optional<NetworkStatus> status_slot_;
  std::optional<async::Sender<ProbeRequest>> request_sender_;
  std::mutex receiver_mutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> loop_running_{false};
  async::Notify loop_ended_;
  std::optional<async::Receiver<ProbeRequest>> request_receiver_slot_;
  std::mutex request_mutex_;
  std::int64_t last_request_at_ms_ = 0;
};

}  // namespace tarvo::runtime::network
