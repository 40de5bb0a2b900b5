// Cloud item download through the web API: 1 GiB of item content from the loopback cloud streamed by
// GET /api/v1/cloud-storage/items/{id} to a client that discards it, with the server's peak resident growth
// at most 32 MiB, and a throughput at least 1.0x that of nginx (one worker) relaying the same bytes from the
// same cloud (the anchor): a relay pays the same second loopback copy that ours does, which `curl` fetching
// the cloud directly does not, so the direct ratio is printed beside it and sets no bound. The three run in
// turn in eleven rounds, the one that goes first rotating, and the verdict is the median of the rounds'
// ratios: on loopback each side's time moves by a fifth from round to round with where the scheduler puts
// its threads, and the least of each side would set one side's lucky round against the other's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "auth/auth_manager.h"
#include "bench_support.h"
#include "cloud_bench_support.h"
#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "nginx_anchor.h"
#include "platform/process.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "web_api/api_core.h"
#include "web_api/http/web_router.h"

namespace fs = std::filesystem;
using tarvo::platform::Command;
using tarvo::platform::Stdio;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;

struct Fixture : tarvo::bench::CloudItemBench {
  std::shared_ptr<tarvo::auth::AuthManager> auth;
  std::shared_ptr<tarvo::async::Notify> stop = std::make_shared<tarvo::async::Notify>();
  tarvo::async::TaskHandle server;
  std::uint16_t port = 0;

  Fixture() : CloudItemBench("item-stream", kSize, std::nullopt, {2, 2}) {
    // The anchor's curl carries no session key; the key check costs one lookup per request either way.
    cloud.set_storage_key_check(false);

    auth = tarvo::bench::signed_in_auth(dir / "home", cloud, runtime);
    start_server();
    if (fs::exists(tarvo::bench::kNginxProgram)) {
      // Buffers like ours (a few MiB in flight, nothing spilled to a file), one connection kept to the cloud.
      const std::string cloud_url = cloud.base_url();
      relay.emplace(
          dir / "nginx",
          "    location /v1/ {\n      proxy_pass " + cloud_url +
              ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
              "      proxy_buffer_size 256k;\n      proxy_buffers 4 1m;\n      proxy_busy_buffers_size 2m;\n"
              "      proxy_max_temp_file_size 0;\n    }\n");
    }
  }

  std::optional<tarvo::bench::NginxAnchor> relay;

  void start_server() {
    auto listener = tarvo::net::TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
    if (!listener) std::exit(1);
    port = listener->port();
    tarvo::web_api::WebRouterHooks hooks;
    const fs::path home = dir / "home";
    hooks.bootstrap = [home, auth = auth](std::shared_ptr<tarvo::web_api::SavePathGrants>,
                                          tarvo::web_api::HostEventSender events)
        -> tarvo::async::Task<tarvo::Result<std::shared_ptr<tarvo::web_api::WebApiState>>> {
      tarvo::web_api::WebApiBootstrap boot;
      boot.data_home = home;
      boot.auth = auth;
      auto api = tarvo::web_api::make_web_api_state(std::move(boot), std::move(events));
      auto& core = tarvo::web_api::core(*api);
      core.data_home = std::make_shared<const fs::path>(home);
      core.user_storage = std::make_shared<tarvo::storage::CurrentUserStorage>(core.data_home);
      core.file_manager = std::make_shared<tarvo::storage::FileManager>(home);
      auto activate = [storage = core.user_storage] { return storage->activate(42, 7); };
      auto activated = co_await tarvo::async::run_blocking(std::move(activate));
      if (!activated) std::exit(1);
      co_return api;
    };
    auto [ready_tx, ready_rx] = tarvo::async::make_oneshot<tarvo::Status>();
    tarvo::web_api::WebServerConfig config;
    config.web_origin = "http://127.0.0.1:5173";
    server = tarvo::async::spawn(
        runtime.executor(),
        [l = std::move(*listener), ready = std::optional<tarvo::web_api::ReadySender>(std::move(ready_tx)),
         config, hooks, stop = stop]() mutable -> tarvo::async::Task<void> {
          auto shutdown = [stop]() -> tarvo::async::Task<void> { co_await stop->notified(); };
          (void)co_await tarvo::web_api::build_web_router(std::move(l), std::move(ready), config,
                                                          std::nullopt, nullptr, hooks, shutdown);
        });
    auto ready = tarvo::async::block_on(runtime.executor(), ready_rx.receive());
    if (!ready || !*ready) std::exit(1);
  }

  ~Fixture() {
    stop->notify_one();
    (void)tarvo::async::block_on(runtime.executor(), server.join());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// curl fetches `url` and discards the bytes; true when it got all of them.
bool fetch(const std::string& url) {
  auto r = Command("curl")
               .args({"-s", "-f", "-o", "/dev/null", "-w", "%{size_download}", url})
               .set_stdout(Stdio::pipe)
               .set_stderr(Stdio::discard)
               .output();
  if (!r || !r->status.success() || r->out != std::to_string(kSize)) {
    std::fprintf(stderr, "curl %s: %s bytes\n", url.c_str(), r ? r->out.c_str() : "not run");
    return false;
  }
  return true;
}

void BM_CloudItemDownloadStream(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string direct = f.cloud.base_url() + "/v1/cloud-storage/items/big/content";
  const std::string through =
      "http://127.0.0.1:" + std::to_string(f.port) + "/api/v1/cloud-storage/items/big?fileName=big.bin";
  constexpr int kRounds = 11;
  std::vector<double> ratios;
  std::vector<double> relay_ratios;
  std::string relayed;
  if (f.relay)
    relayed = "http://127.0.0.1:" + std::to_string(f.relay->port()) + "/v1/cloud-storage/items/big/content";
  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    (void)fetch(direct);  // the cloud's prepared content and our connection to the cloud warm
    (void)fetch(through);
    if (!relayed.empty() && !fetch(relayed)) {
      std::printf("nginx did not relay the item: the bound is unmeasured\n");
      relayed.clear();
    }
    for (int round = 0; round < kRounds; ++round) {
      double direct_s = 0, through_s = 0, relay_s = 0;
      std::function<void()> steps[] = {
          [&] { direct_s = tarvo::bench::seconds_of_step([&] { return fetch(direct); }); },
          [&] {
            growth_mib = tarvo::bench::larger_growth(growth_mib, tarvo::bench::peak_growth_mib([&] {
                                                       through_s = tarvo::bench::seconds_of_step(
                                                           [&] { return fetch(through); });
                                                     }));
          },
          [&] {
            if (!relayed.empty()) relay_s = tarvo::bench::seconds_of_step([&] { return fetch(relayed); });
          },
      };
      for (int k = 0; k < 3; ++k) steps[(round + k) % 3]();
      ratios.push_back(through_s > 0 ? direct_s / through_s : 0);
      std::string relay_text;
      if (relay_s > 0) {
        relay_ratios.push_back(through_s > 0 ? relay_s / through_s : 0);
        relay_text = ", through nginx " + std::to_string(relay_s).substr(0, 5) + "s (ours " +
                     std::to_string(relay_ratios.back()).substr(0, 4) + "x of it)";
      }
      std::printf(
          "round %d: from the cloud directly %.3fs, through the web API %.3fs (%.2f of direct)%s, machine load %.1f\n",
          round + 1, direct_s, through_s, ratios.back(), relay_text.c_str(), tarvo::bench::machine_load());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  std::optional<double> relay_median;
  if (!relay_ratios.empty()) {
    std::sort(relay_ratios.begin(), relay_ratios.end());
    relay_median = relay_ratios[relay_ratios.size() / 2];
  }
  std::printf("median throughput through the web API: %.2fx nginx relaying the same cloud, %.2f of curl "
              "directly (printed, no bound), at a machine load of %.1f (%u hardware threads)\n",
              relay_median.value_or(0), median, tarvo::bench::machine_load(), std::thread::hardware_concurrency());
  state.counters["throughput_vs_direct"] = median;
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  state.counters["throughput_vs_relay"] = relay_median.value_or(-1);
  tarvo::bench::verdicts().at_least(
      "item download throughput through the web API/nginx relaying the same cloud, median of 11 rounds",
      relay_median.value_or(0), 1.0);
  tarvo::bench::verdicts().growth_at_most("item download stream peak RSS growth MiB", growth_mib, 32);
}
BENCHMARK(BM_CloudItemDownloadStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
