// A 50-iteration sub-agent (one no-op tool call per iteration, then an answer) against the cloud fixture's
// instant model on loopback, with the account's file stores (invocation record and transcript on disk)
// against the same loop with memory-only stores. The model and the tool cost the same in both, so the
// ratio shows what recording a run adds to its loop. Target: at most 1.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "llm/gateway.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/worker/subagent_worker.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/run/run_registry.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_catalog.h"
#include "storage/app_settings.h"
#include "storage/tarvo_home.h"
#include "support/cloud_fixture.h"

namespace {

using namespace tarvo;
using nlohmann::json;

// Counts model turns, the final answer included: 49 turns that call the tool and one that ends the
// run.
constexpr int kIterations = 50;

// Answers to the name "Read", which the scripted tool calls use, and returns a constant without
// looking at its arguments, so no file access by the tool enters the timing.
class NoopRead final : public runtime::tools::RuntimeTool {
 public:
  std::string name() const override { return "Read"; }
  async::Task<runtime::tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return runtime::tools::new_catalog_tool_entry("Read", "reads nothing");
  }
  bool is_concurrency_safe(const json&) const override { return true; }
  async::Task<runtime::tools::PermissionCheck> check_permissions(json, runtime::tools::ToolExecutionContext) const override {
    co_return std::nullopt;
  }
  async::Task<runtime::tools::ToolCallResult> call(json, runtime::tools::ToolExecutionContext) const override {
    co_return runtime::tools::tool_result_ok("Read", "ok", json::object());
  }
};

// Holds what both variants share: the scripted cloud, the gateway, the tool registry and the
// runtime. Members are initialised in declaration order, so cloud has to stay above env, which
// takes its base URL.
struct World {
  // The process id keeps two benchmark processes running at once out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("subagent_loop_" + std::to_string(::getpid()));
  test::CloudFixture cloud;
  test::ScopedCloudEnv env{cloud.base_url()};
  std::shared_ptr<llm::LlmGateway> gateway = std::make_shared<llm::LlmGateway>();
  std::shared_ptr<runtime::registry::ToolRegistry> registry = std::make_shared<runtime::registry::ToolRegistry>();
  async::Runtime rt{async::Runtime::Options{2, 2}};

  World() {
    std::filesystem::create_directories(dir);
    storage::register_data_home_dir(dir);
    runtime::tools::install_builtin_tool_catalog();
    gateway->run_registry = std::make_shared<runtime::run::RuntimeRunRegistry>();
    // The runtime is started before block_on hands it the registration, and the tool is registered
    // before any run can ask for it.
    rt.start();
    async::block_on(rt.executor(), runtime::registry::register_runtime_tool(registry, std::make_shared<NoopRead>()));
  }
  ~World() {
    // The server and the runtime stop before the directory goes, so their work has ended when the
    // files are removed.
    cloud.server().stop();
    rt.stop();
    // With an error_code, remove_all reports a failure instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Queues the model's replies for one run: i goes from 0 to 48 for 49 tool_use turns with call
  // ids c0 to c48, then a fiftieth turn answers "done" with end_turn. A run uses up its scripts,
  // so each run needs its own call, and leftovers would shift the replies of the next one.
  void script() {
    for (int i = 0; i + 1 < kIterations; ++i) {
      test::GatewayScript s;
      s.events = {{"tool_call.completed",
                   json{{"tool_call", {{"id", "c" + std::to_string(i)}, {"name", "Read"}, {"arguments", {{"p", "a"}}}}}}.dump()},
                  {"response.completed", R"({"stop_reason":"tool_use","usage":{"input":1,"output":1}})"}};
      cloud.queue_gateway_script(std::move(s));
    }
    test::GatewayScript last;
    last.events = {{"content.delta", R"({"delta":"done"})"},
                   {"response.completed", R"({"stop_reason":"end_turn","usage":{"input":1,"output":1}})"}};
    cloud.queue_gateway_script(std::move(last));
  }

  // One whole run, in seconds.
  double run_once(bool recorded) {
    script();
    // Stays null for the memory-only variant; only a recorded run opens the invocation record and
    // the transcript folder.
    std::shared_ptr<runtime::agent::AgentStores> stores;
    if (recorded) {
      auto opened = runtime::agent::load_agent_invocations(dir / "agent_invocations.json", dir / "subagent_transcripts");
      if (!opened) std::abort();
      stores = std::make_shared<runtime::agent::AgentStores>(*opened);
    }
    auto services = std::make_shared<const runtime::worker::SubagentWorkerServices>(
        runtime::worker::SubagentWorkerServices{stores, {}, nullptr});
    tarvo::runtime::agent::SubagentWorkerSetup setup;
    setup.task_prompt = "work";
    setup.system_prompt = "You help.";
    // Equal to the number of scripted turns, so the answer arrives on the last turn allowed. A
    // lower limit would end the run before "done".
    setup.max_iterations = kIterations;
    setup.parent_run_id = "run-1";
    setup.cancellation = runtime::cancellation::new_cancellation_handle();
    setup.run_context.tool_registry = registry;
    setup.run_context.gateway = gateway;
    auto settings = storage::default_app_settings();
    settings.primary_api_key = "sk-setting";
    settings.cloud_model = "cloud-hint";
    setup.run_context.app_settings =
        std::make_shared<tarvo::runtime::agent::WorkerAppSettings>(tarvo::runtime::agent::WorkerAppSettings{true, settings});
    setup.run_context.conversation_id = "conv-bench";
    // The clock starts only now, so queueing the scripts, opening the stores and filling in the
    // setup are left out of the result.
    const auto start = std::chrono::steady_clock::now();
    auto out = async::block_on(rt.executor(), runtime::worker::run_subagent_worker(std::move(setup), services));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A run that stopped early or ended on another text did different work, and its time could not
    // be compared, so the program aborts rather than report it.
    if (!out || out->iterations != kIterations || out->final_output != "done") {
      std::fprintf(stderr, "the run did not take its %d iterations\n", kIterations);
      std::abort();
    }
    return seconds;
  }
};

// One World serves every run in the process, and its script queue is shared, so runs have to
// follow one another and not overlap.
World& world() {
  static World w;
  return w;
}

void BM_SubagentLoopMemoryStores(benchmark::State& state) {
  // run_once returns seconds, the unit SetIterationTime takes. Together with UseManualTime this
  // reports the worker's time alone, without the preparation around it.
  for (auto _ : state) state.SetIterationTime(world().run_once(false));
  // Counts loop iterations as items, so the rate shown is agent iterations per second and not
  // whole runs.
  state.SetItemsProcessed(state.iterations() * kIterations);
}
void BM_SubagentLoopFileStores(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().run_once(true));
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_SubagentLoopMemoryStores)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubagentLoopFileStores)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  constexpr int kRounds = 5;  // the fastest round of each: the machine may be busy
  // A start value of 1e9 seconds is far above any real run, so the first round replaces it.
  double bare = 1e9, recorded = 1e9;
  // The two variants alternate within a round, so a slow spell of the machine tends to touch both
  // and not just one side of the ratio.
  for (int i = 0; i < kRounds; ++i) {
    bare = std::min(bare, world().run_once(false));
    recorded = std::min(recorded, world().run_once(true));
  }
  // Seconds for a whole run become milliseconds per iteration: 0.1 s gives 0.1 * 1000 / 50 = 2 ms.
  std::printf("sub-agent loop over %d iterations, %.3f ms per iteration with stores\n", kIterations,
              recorded * 1000 / kIterations);
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("sub-agent loop with stores/without", recorded / bare, 1.5);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
