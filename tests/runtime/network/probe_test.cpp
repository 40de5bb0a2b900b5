#include "runtime/network/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "runtime/events/host_event_emitter.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/loopback_program.h"
#include "support/runtime_events.h"
#include "support/wait.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using nlohmann::json;
using runtime::network::classify_connect_failure;
using runtime::network::network_status_json;
using runtime::network::NetworkErrorKind;
using runtime::network::NetworkProbeOptions;
using Probe = runtime::network::NetworkProbe;

// What the probe is pointed at for one step.
enum class Peer { Ok200, NotFound404, Unavailable503, Hang, ClosedPort, NotAUrl };

class NetworkProbeTest : public ::testing::Test {
 protected:
  NetworkProbeTest() {
    runtime_.start();
    server_.route("HEAD", "/*", [this](const test::TestRequest&, test::TestExchange& ex) {
      switch (mode_.load()) {
        case Peer::NotFound404:
          ex.respond(404);
          break;
        case Peer::Unavailable503:
          ex.respond(503);
          break;
        case Peer::Hang:
          (void)ex.pause(8s);  // past the client's 5-second limit; ends early when the server stops
          ex.respond(200);
          break;
        default:
          ex.respond(200);
      }
    });
  }
  ~NetworkProbeTest() override {
    // A loop waits on the manual clock, which an abort does not reach: the probe ends it.
    if (looping_) async::block_on(runtime_.executor(), looping_->stop());
    loop_.abort();
    runtime_.stop();
  }

  void point_at(Peer peer) {
    mode_ = peer;
    std::lock_guard lock(target_mutex_);
    if (peer == Peer::ClosedPort)
      target_ = "http://127.0.0.1:" + std::to_string(closed_.port()) + "/";
    else if (peer == Peer::NotAUrl)
      target_ = "not a url";
    else
      target_ = server_.url("/");
  }

  std::shared_ptr<Probe> make_probe(async::Clock* clock = nullptr) {
    net::HttpClientOptions o;
    o.timeout = 5s;
    o.proxy = net::ProxyConfig::none();
    NetworkProbeOptions options;
    options.clock = clock;
    options.target = [this] {
      ++targets_read_;
      std::lock_guard lock(target_mutex_);
      return target_;
    };
    return Probe::create(net::HttpClient(o), emitter_, options);
  }

  void probe_once(const std::shared_ptr<Probe>& probe) {
    async::block_on(runtime_.executor(), Probe::probe_once(probe));
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::HttpTestServer server_;
  test::ReservedPort closed_;
  std::atomic<Peer> mode_{Peer::Ok200};
  std::mutex target_mutex_;
  std::string target_;
  std::atomic<int> targets_read_{0};
  std::shared_ptr<runtime::testing::UiEventRecorder> emitter_ =
      std::make_shared<runtime::testing::UiEventRecorder>();
  async::TaskHandle loop_;
  std::shared_ptr<Probe> looping_;
};
using NetworkProbe = NetworkProbeTest;

// Each peer's answer (or its absence) as the status route and the event show it.
TEST_F(NetworkProbe, ClassifiesEachOutcome) {
  struct Case {
    Peer peer;
    const char* status;
    json error_kind;
    bool latency;
  };
  const std::vector<Case> cases = {
      {Peer::Ok200, "online", nullptr, true},
      {Peer::NotFound404, "online", nullptr, true},
      {Peer::Unavailable503, "server-degraded", nullptr, true},
      {Peer::ClosedPort, "offline", "connect_refused", false},
      {Peer::NotAUrl, "offline", "other", false},
      {Peer::Hang, "offline", "timeout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + std::string(" ") + c.error_kind.dump());
    point_at(c.peer);
    auto probe = make_probe();
    EXPECT_FALSE(probe->current_network_status());
    const std::size_t before = emitter_->events().size();
    probe_once(probe);
    auto status = probe->current_network_status();
    ASSERT_TRUE(status);
    const json shown = network_status_json(*status);
    EXPECT_EQ(shown["status"], c.status);
    EXPECT_EQ(shown["errorKind"], c.error_kind);
    EXPECT_EQ(shown["latencyMs"].is_number_unsigned(), c.latency) << shown.dump();
    EXPECT_EQ(shown["latencyMs"].is_null(), !c.latency) << shown.dump();
    EXPECT_GT(shown["lastCheckAtMs"].get<std::int64_t>(), 0);
    // The first result is always announced, with the same object.
    auto events = emitter_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().first, "network:status");
    EXPECT_EQ(events.back().second, shown);
    EXPECT_EQ(events.back().second.dump().rfind("{\"errorKind\":", 0), 0u);
  }
}

TEST_F(NetworkProbe, AnnouncesOnlyChangesOfStatus) {
  tarvo::testing::ProcessLog log("app_lib::runtime::network::probe");
  auto probe = make_probe();
  struct Step {
    Peer peer;
    bool announced;
    const char* error_kind;
  };
  const std::vector<Step> steps = {
      {Peer::ClosedPort, true, "connect_refused"},
      {Peer::NotAUrl, false, "other"},  // still offline: the new kind is stored, not announced
      {Peer::Unavailable503, true, nullptr},
      {Peer::Ok200, true, nullptr},
      {Peer::NotFound404, false, nullptr},
  };
  std::size_t expected_events = 0;
  for (const auto& s : steps) {
    point_at(s.peer);
    probe_once(probe);
    if (s.announced) ++expected_events;
    EXPECT_EQ(emitter_->events().size(), expected_events);
    const json shown = network_status_json(*probe->current_network_status());
    EXPECT_EQ(shown["errorKind"], s.error_kind ? json(s.error_kind) : json(nullptr));
  }
  EXPECT_EQ(log.messages_with("network status changed -> ").size(), 3u);
  EXPECT_EQ(log.messages_with("network probe degraded: http_status=503 elapsed_ms=").size(), 1u);
  auto refused = log.messages_with("network probe failed: kind=Some(ConnectRefused) error=\"");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("refused"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("\" elapsed_ms="), std::string::npos) << refused[0];
  EXPECT_EQ(log.messages_with("network probe failed: kind=Some(Other)").size(), 1u);
}

TEST_F(NetworkProbe, ConnectFailureWords) {
  const std::vector<std::pair<std::string, NetworkErrorKind>> cases = {
      {"error sending request: dns error: failed to lookup address information", NetworkErrorKind::Dns},
      {"Temporary failure in NAME RESOLUTION", NetworkErrorKind::Dns},
      {"tcp connect error: Connection refused (os error 111)", NetworkErrorKind::ConnectRefused},
      {"tls handshake error: certificate verify failed", NetworkErrorKind::Tls},
      {"SSL routines", NetworkErrorKind::Tls},
      {"lookup refused", NetworkErrorKind::Dns},  // the first rule that matches wins
      {"network is unreachable", NetworkErrorKind::Other},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_connect_failure(text), kind) << text;
}

// The period after each result, read from the loop's timer on an injected clock.
TEST_F(NetworkProbe, PeriodFollowsTheResults) {
  async::ManualClock clock;
  auto probe = make_probe(&clock);
  struct Step {
    Peer peer;
    std::chrono::seconds period_after;
  };
  const std::vector<Step> steps = {
      {Peer::Ok200, 30s},           // the first probe runs at once
      {Peer::ClosedPort, 10s},      // offline: every 10 seconds
      {Peer::Unavailable503, 10s},  // degraded is not offline: one
      {Peer::Ok200, 10s},           // two
      {Peer::NotFound404, 30s},     // three in a row: back to 30 seconds
      {Peer::ClosedPort, 10s},
      {Peer::ClosedPort, 10s},
      {Peer::Ok200, 10s},  // the count starts again after an offline result
  };
  point_at(steps[0].peer);
  looping_ = probe;
  loop_ = async::spawn(runtime_.executor(), [probe]() -> async::Task<void> { co_await Probe::run_loop(probe); });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // The probe of this step has ended once its target was read and the loop sleeps again.
    ASSERT_TRUE(test::wait_until([&] { return targets_read_ == static_cast<int>(i + 1) && clock.sleepers() == 1; }))
        << "probe " << i << " did not finish";
    auto deadline = clock.next_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - clock.now(), std::chrono::duration_cast<async::Clock::MonoTime::duration>(steps[i].period_after));
    if (i + 1 < steps.size()) {
      point_at(steps[i + 1].peer);
      clock.advance(steps[i].period_after);
    }
  }
  // A requested probe runs without a tick and leaves the schedule as it was.
  const auto deadline = *clock.next_deadline();
  clock.advance(2s);  // past the request gate's second
  ASSERT_TRUE(probe->request_network_probe());
  const int done = static_cast<int>(steps.size()) + 1;
  ASSERT_TRUE(test::wait_until([&] { return targets_read_ == done && clock.sleepers() == 1; }));
  EXPECT_EQ(*clock.next_deadline(), deadline);
}

TEST_F(NetworkProbe, RequestGateAndQueue) {
  async::ManualClock clock;
  auto probe = make_probe(&clock);  // no loop: requests stay queued
  struct Step {
    std::chrono::milliseconds advance;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {0ms, true},     {0ms, false},    // two within one second
      {999ms, false},  {1ms, true},     // 1000 ms after the last accepted one
      {1000ms, true},  {1000ms, true},  // four waiting now
      {1000ms, false}, {5000ms, false},  // a fifth is refused however long it waits
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].advance);
    EXPECT_EQ(probe->request_network_probe(), steps[i].accepted) << "step " << i;
  }
}

TEST_F(NetworkProbe, SecondLoopReturnsAtOnce) {
  tarvo::testing::ProcessLog log("app_lib::runtime::network::probe");
  async::ManualClock clock;
  auto probe = make_probe(&clock);
  point_at(Peer::Ok200);
  looping_ = probe;
  loop_ = async::spawn(runtime_.executor(), [probe]() -> async::Task<void> { co_await Probe::run_loop(probe); });
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() == 1; }));
  async::block_on(runtime_.executor(), Probe::run_loop(probe));
  EXPECT_EQ(log.messages_with("network probe: run_loop called twice, ignoring").size(), 1u);
  EXPECT_EQ(targets_read_, 1);
}

}  // namespace
