// GET /api/v1/cloud-storage/status over a real socket while a manual sync cycle runs: the loopback cloud
// holds the cycle's preferences request open, so the cycle keeps the sync lock for the whole measurement.
// Target: p99 of 2,000 status requests at most 10 ms, every answer a 200.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cloud_bench_support.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "net/http_client.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/web_router.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

// With 2,000 samples, p99 is the sorted value at index 1980, so 19 slower requests lie above it
// and a single slow one cannot decide the verdict.
constexpr int kRequests = 2000;
constexpr double kBoundMs = 10.0;

// Takes the vector by value, so the sort leaves the caller's order alone. The index is p times the
// count, rounded down and capped at the last element: for 2,000 samples, 0.5 picks index 1000 and
// 0.99 picks 1980. The vector must hold at least one value, because size() - 1 wraps around at
// zero.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  tarvo::testing::TempDir home;
  async::Runtime runtime(async::Runtime::Options{4, 4});
  runtime.start();
  test::CloudFixture cloud;
  test::ScopedCloudEnv env(cloud.base_url());
  auto auth = bench::signed_in_auth(home.path(), cloud, runtime);
  auto storage = std::make_shared<storage::CurrentUserStorage>(
      std::make_shared<const std::filesystem::path>(home.path()));
  // The arguments are the tenant id and then the user id. This must succeed before the server
  // starts, since the bootstrap hook hands this same storage to the API state.
  if (!storage->activate(42, 7)) return 1;

  // Port 0 lets the system choose a free port. The number has to be read here, before the listener
  // is moved into the server task.
  auto listener = net::TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
  const auto port = listener->port();
  web_api::WebRouterHooks hooks;
  // Gives the API state the home, sign-in and activated storage prepared above. The home is
  // captured by reference, so it must outlive the server task; main joins that task before it
  // returns.
  hooks.bootstrap =
      [auth, storage, &home](
          std::shared_ptr<web_api::SavePathGrants>,
          web_api::HostEventSender events) -> async::Task<Result<std::shared_ptr<web_api::WebApiState>>> {
    web_api::WebApiBootstrap boot;
    boot.data_home = home.path();
    boot.auth = auth;
    auto api = web_api::make_web_api_state(std::move(boot), events);
    web_api::core(*api).data_home = std::make_shared<const std::filesystem::path>(home.path());
    web_api::core(*api).user_storage = storage;
    co_return api;
  };
  // The sender moves into the server task and main blocks on the receiver, so no request goes out
  // before the server has reported on its start.
  auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
  auto stop = std::make_shared<async::Notify>();
  web_api::WebServerConfig config;
  config.web_origin = "http://127.0.0.1:5173";
  auto serving = async::spawn(
      runtime.executor(),
      [l = std::move(*listener), ready = std::optional<web_api::ReadySender>(std::move(ready_tx)), config,
       hooks, stop]() mutable -> async::Task<void> {
        // The server's shutdown condition: this coroutine stays suspended until main notifies the
        // shared object at the end of the run.
        auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
        (void)co_await web_api::build_web_router(std::move(l), std::move(ready), config, std::nullopt,
                                                 nullptr, hooks, shutdown);
      });
  (void)async::block_on(runtime.executor(), ready_rx.receive());
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/cloud-storage/";

  // No proxy, so loopback requests go straight to the server. The timeout must outlast the whole
  // measurement, because the sync request stays open throughout: 2,000 requests at the 10 ms bound
  // take 20 s, well within 120 s.
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  options.timeout = 120s;
  // The cycle, held by the cloud at its preferences request.
  cloud.queue_lease_answers(
      {{200, R"({"data":{"mode":"manual","selectedTypes":["skill"]}})", true, "preferences"}});
  // Runs on its own thread because send blocks until the cloud lets the cycle go on. It starts
  // only after the held answer is queued, otherwise the cycle could pass its preferences request
  // unhindered. A failed send yields 0, which the final check for 200 rejects.
  auto cycle = std::async(std::launch::async, [&] {
    net::HttpClient client(options);
    auto request = net::HttpRequest::make(net::HttpMethod::post, base + "sync");
    request.json(R"({"forceApply":false})");
    auto answer = client.send(std::move(request));
    return answer ? answer->status() : 0;
  });
  // The lock is held once the cycle's preferences request has reached the cloud.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Stays false if the request has not been seen within 30 s. The run then goes on and fails its
  // verdict instead of waiting forever.
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : cloud.storage_requests())
      if (r.path == "/v1/cloud-storage/preferences") held = true;
    if (!held) std::this_thread::sleep_for(1ms);  // polling: the fixture gives no signal of its own here
  }

  net::HttpClient client(options);
  std::vector<double> latencies;
  latencies.reserve(kRequests);
  int non_ok = 0;
  // Requests go out one after another, so each sample is one full round trip without queueing
  // behind the others. A failed request keeps its time in the samples and is counted in non_ok as
  // well.
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.send(net::HttpRequest::get(base + "status"));
    const auto end = std::chrono::steady_clock::now();
    latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    if (!answer || answer->status() != 200) ++non_ok;
  }
  // The server runs in this process, so this is the very lock the cycle takes, and failing to get
  // it means the cycle still holds it. The test must come before the release below, after which
  // the cycle may finish and unlock.
  const bool still_held = !server::cloud_sync::cloud_sync_lock().try_lock();
  cloud.release_lease_hold();
  // Waits for the cycle's thread, so it has to follow the release; before it, the wait would last
  // until the held request timed out.
  const int cycle_status = cycle.get();

  const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  std::printf("status during a held cycle: p50 %.2f ms, p99 %.2f ms over %d requests\n", p50, p99, kRequests);
  bench::Verdicts verdicts;
  verdicts.at_most("GET status p99 during a cycle (ms)", p99, kBoundMs);
  verdicts.require("the cycle held the sync lock throughout", held && still_held);
  verdicts.require("every status answer a 200", non_ok == 0);
  verdicts.require("the cycle answered", cycle_status == 200);
  // Shutdown order matters: wake the server, wait for its task to end, and only then stop the
  // runtime that executes it.
  stop->notify_one();
  (void)async::block_on(runtime.executor(), serving.join());
  runtime.stop();
  return verdicts.exit_code();
}
