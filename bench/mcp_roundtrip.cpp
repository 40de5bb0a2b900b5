// tools/call round trips through the MCP client against the same request written raw to the same kind of
// server over the same kind of pipes, its answer line read back raw: the anchor is the pipe and the server's
// own work, so the ratio is what the client adds (encoding, matching the answer, handing it over). Both
// sides run where the system runs them, on the runtime's I/O thread inside one coroutine (a turn awaits its
// tool call there), interleaved call by call so that the machine's load falls on both alike; the ratio comes
// from the very round trips the row reports. The raw exchange holds the Python server's own work, so the
// same line through `cat` (the bare pipe round trip, no server work at all) runs in the same loop as a
// second anchor, and what the client adds (MCP round trip less raw exchange) is also given in bare pipe
// round trips.
// Bounds: the MCP round trip within 1.5x of the raw exchange; what the client adds at most 1.5 bare pipe
// round trips. Run from a Release build.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "platform/process.h"
#include "runtime/mcp/connection.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo;
using Clock = std::chrono::steady_clock;

constexpr double kBound = 1.5;
constexpr double kMaxAddedPipeTrips = 1.5;
constexpr int kCallsPerIteration = 100;

std::string fixture() { return std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py"; }

struct Totals {
  double pipe_ns = 0;
  double raw_ns = 0;
  double mcp_ns = 0;
  long calls = 0;
  std::string error;
  std::vector<double> batch_ratios;  // one per iteration of the row: its MCP time over its raw time
  std::vector<double> batch_added;   // one per iteration: (MCP time - raw time) over its bare pipe time
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
Totals g_totals;

// One raw exchange and one MCP call after the other, `n` times; the raw side blocks the thread as a plain
// pipe exchange does.
async::Task<void> interleaved(platform::Child* pipe, platform::Child* raw,
                              runtime::mcp::SharedMcpConnection conn, std::string line, int n,
                              Totals* totals) {
  const nlohmann::json arguments = {{"message", "hi"}};
  for (int i = 0; i < n; ++i) {
    const auto p0 = Clock::now();
    if (!pipe->stdin_pipe()->write_all(line)) totals->error = "pipe write failed";
    auto echoed = pipe->stdout_pipe()->read_line();
    if (!echoed || !*echoed) totals->error = "pipe read failed";
    totals->pipe_ns += std::chrono::duration<double, std::nano>(Clock::now() - p0).count();
    const auto t0 = Clock::now();
    if (!raw->stdin_pipe()->write_all(line)) totals->error = "raw write failed";
    auto back = raw->stdout_pipe()->read_line();
    if (!back || !*back) totals->error = "raw read failed";
    const auto t1 = Clock::now();
    auto r = co_await conn->call_tool("echo", arguments);
    const auto t2 = Clock::now();
    if (!r) totals->error = r.error().text();
    totals->raw_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    totals->mcp_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++totals->calls;
  }
}

void BM_McpCallBesideRawExchange(benchmark::State& state) {
  auto pipe =
      platform::Command("cat").set_stdin(platform::Stdio::pipe).set_stdout(platform::Stdio::pipe).spawn();
  if (!pipe) {
    state.SkipWithError(pipe.error().message().c_str());
    return;
  }
  auto raw = platform::Command("python3")
                 .arg(fixture())
                 .set_stdin(platform::Stdio::pipe)
                 .set_stdout(platform::Stdio::pipe)
                 .spawn();
  if (!raw) {
    state.SkipWithError(raw.error().message().c_str());
    return;
  }
  async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  auto conn = runtime::mcp::create_mcp_connection(
      {"bench", "stdio", "python3 '" + fixture() + "'", std::nullopt}, nullptr, nullptr);
  if (!async::block_on(rt.executor(), conn->connect())) {
    state.SkipWithError("connect failed");
    rt.stop();
    return;
  }
  // The raw side sends the very bytes of the client's request line.
  const std::string line = runtime::mcp::mcp_request_line(
                               7, "tools/call", {{"arguments", {{"message", "hi"}}}, {"name", "echo"}}) +
                           "\n";
  Totals totals;
  async::block_on(rt.executor(), interleaved(&*pipe, &*raw, conn, line, 200, &totals));  // warm-up
  totals = {};
  for (auto _ : state) {
    const double pipe_before = totals.pipe_ns, raw_before = totals.raw_ns, mcp_before = totals.mcp_ns;
    async::block_on(rt.executor(), interleaved(&*pipe, &*raw, conn, line, kCallsPerIteration, &totals));
    const double raw = totals.raw_ns - raw_before, mcp = totals.mcp_ns - mcp_before;
    totals.batch_ratios.push_back(mcp / raw);
    totals.batch_added.push_back((mcp - raw) / (totals.pipe_ns - pipe_before));
  }
  if (!totals.error.empty()) state.SkipWithError(totals.error.c_str());
  state.counters["pipe_us"] = totals.pipe_ns / 1e3 / static_cast<double>(totals.calls);
  state.counters["raw_us"] = totals.raw_ns / 1e3 / static_cast<double>(totals.calls);
  state.counters["mcp_us"] = totals.mcp_ns / 1e3 / static_cast<double>(totals.calls);
  // The median over the batches: a burst of the machine's other load moves one batch, not the figure.
  state.counters["ratio"] = median(totals.batch_ratios);
  g_totals = totals;
  (void)async::block_on(rt.executor(), conn->disconnect());
  rt.stop();
  (void)raw->kill_tree();
  (void)raw->wait();
  (void)pipe->kill_tree();
  (void)pipe->wait();
}

}  // namespace

BENCHMARK(BM_McpCallBesideRawExchange)->Iterations(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvo::bench::Verdicts verdicts;
  if (g_totals.calls == 0 || g_totals.raw_ns <= 0 || !g_totals.error.empty()) {
    std::printf("no measurement: %s\n", g_totals.error.c_str());
    verdicts.require("mcp_roundtrip[tools/call/raw] measured", false);
    return verdicts.exit_code();
  }
  const double ratio = median(g_totals.batch_ratios);
  std::printf(
      "tools/call round trip %.1f us, raw exchange %.1f us over %ld calls each (mean ratio %.2f, median of "
      "%zu batches %.2f)\n",
      g_totals.mcp_ns / 1e3 / static_cast<double>(g_totals.calls),
      g_totals.raw_ns / 1e3 / static_cast<double>(g_totals.calls), g_totals.calls,
      g_totals.mcp_ns / g_totals.raw_ns, g_totals.batch_ratios.size(), ratio);
  const double added = median(g_totals.batch_added);
  std::printf(
      "bare pipe round trip through cat %.1f us; the client adds %.1f us, %.2f bare pipe round trips "
      "(median of the batches)\n",
      g_totals.pipe_ns / 1e3 / static_cast<double>(g_totals.calls),
      (g_totals.mcp_ns - g_totals.raw_ns) / 1e3 / static_cast<double>(g_totals.calls), added);
  verdicts.at_most("mcp_roundtrip[tools/call/raw]", ratio, kBound);
  // What the client adds may truly be nothing (or less than nothing, within the noise): 0 stands.
  verdicts.growth_at_most("mcp_roundtrip[(tools/call - raw)/bare pipe]", added, kMaxAddedPipeTrips);
  return verdicts.exit_code();
}
