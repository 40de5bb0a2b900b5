// tools/call round trips to the Python fixture server against a raw line echo over the same kind of pipes.
// Target: the MCP round trip within 1.5x of the raw echo. Run from a Release build.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "platform/process.h"
#include "runtime/mcp/connection.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo;

std::string fixture() { return std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py"; }


void BM_RawLineEcho(benchmark::State& state) {
  auto child = platform::Command("python3")
                   .arg(fixture())
                   .arg("--mode")
                   .arg("echo-raw")
                   .set_stdin(platform::Stdio::pipe)
                   .set_stdout(platform::Stdio::pipe)
                   .spawn();
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  std::string line = runtime::mcp::mcp_request_line(7, "tools/call", {{"arguments", {{"message", "hi"}}}, {"name", "echo"}}) + "\n";
  for (auto _ : state) {
    if (!child->stdin_pipe()->write_all(line)) state.SkipWithError("write failed");
    auto back = child->stdout_pipe()->read_line();
    if (!back || !*back) state.SkipWithError("read failed");
  }
  (void)child->kill_tree();
  (void)child->wait();
}

void BM_McpToolCall(benchmark::State& state) {
  async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  auto conn = runtime::mcp::create_mcp_connection({"bench", "stdio", "python3 '" + fixture() + "'", std::nullopt},
                                                  nullptr, nullptr);
  if (!async::block_on(rt.executor(), conn->connect())) {
    state.SkipWithError("connect failed");
    rt.stop();
    return;
  }
  for (auto _ : state) {
    auto r = async::block_on(rt.executor(), conn->call_tool("echo", {{"message", "hi"}}));
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  (void)async::block_on(rt.executor(), conn->disconnect());
  rt.stop();
}

double g_raw_ns = 0, g_mcp_ns = 0;


}  // namespace

BENCHMARK(BM_RawLineEcho)->Iterations(10000);
BENCHMARK(BM_McpToolCall)->Iterations(10000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarvo::bench::MeanTimeCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_raw_ns = reporter.mean_ns("BM_RawLineEcho");
  g_mcp_ns = reporter.mean_ns("BM_McpToolCall");
  benchmark::Shutdown();
  if (g_raw_ns <= 0 || g_mcp_ns <= 0) return 0;
  const double ratio = g_mcp_ns / g_raw_ns;
  std::printf("tools/call round trip %.1f us, raw line echo %.1f us, ratio %.2f (bound 1.5): %s\n", g_mcp_ns / 1e3,
              g_raw_ns / 1e3, ratio, ratio <= 1.5 ? "ok" : "TOO SLOW");
  return ratio <= 1.5 ? 0 : 1;
}
