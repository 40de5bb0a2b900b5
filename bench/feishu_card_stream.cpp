// A streamed answer of 1,000 chunks a second for five seconds into one Feishu card, against the loopback
// open platform. Target: the card's content updates come no more often than one per 100 ms plus one
// request time, at most 50 on loopback, and each carries the whole text so far.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/feishu/connector.h"
#include "support/im/feishu_fixture.h"

namespace {

using namespace tarvo;
namespace feishu = connector::im::feishu;

void BM_FeishuCardStream(benchmark::State& state) {
  async::Runtime runtime;
  runtime.start();
  test::FeishuFixture platform;
  feishu::FeishuConnectorOptions options;
  options.app_id = "cli_bench";
  options.app_secret = "sec";
  options.api_base = platform.api_base();
  options.token = []() -> async::Task<Result<std::string>> { co_return std::string("t-bench"); };
  auto connector = std::make_shared<feishu::FeishuConnector>(std::move(options));
  auto run = [&](auto task) { return async::block_on(runtime.executor(), std::move(task)); };
  run(connector->set_session_target("s", feishu::FeishuSessionTarget{"open_id", "ou", "ou", "om"}));
  std::size_t updates = 0;
  bool whole_text = true;
  for (auto _ : state) {
    std::string expected;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) {
      std::string piece = "块" + std::to_string(i % 10);
      expected += piece;
      connector::im::shared::OutboundMessage chunk = connector::im::shared::outbound::AiCardChunk{piece, false};
      if (!run(connector->send(runtime::events::ImReplyTarget{"s", ""}, std::move(chunk)))) std::abort();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
    }
    connector::im::shared::OutboundMessage last = connector::im::shared::outbound::AiCardChunk{"", true};
    if (!run(connector->send(runtime::events::ImReplyTarget{"s", ""}, std::move(last)))) std::abort();
    auto settled = [&] {
      for (const auto& r : platform.card_requests())
        if (r.method == "PATCH") return true;
      return false;
    };
    for (int waited = 0; !settled() && waited < 300; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!settled()) std::abort();
    std::string previous;
    for (const auto& r : platform.card_requests()) {
      if (r.method != "PUT") continue;
      ++updates;
      std::string content = nlohmann::json::parse(r.body)["content"];
      if (content.rfind(previous, 0) != 0) whole_text = false;  // every update extends the last one
      previous = std::move(content);
    }
    if (previous != expected) whole_text = false;
  }
  state.counters["content_updates"] = static_cast<double>(updates);
  tarvo::bench::verdicts().at_most("content updates of a 5 s stream at 1000 chunks/s",
                                   static_cast<double>(updates), 50);
  tarvo::bench::verdicts().require("every update carries the whole text so far", whole_text);
  runtime.stop();
}
BENCHMARK(BM_FeishuCardStream)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
