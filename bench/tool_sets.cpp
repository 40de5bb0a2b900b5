// One turn's tool preparation over 60 tools (16 global, 18 request-scoped, 26 MCP): the turn's tool set
// (build_runtime_tools) plus the request's definitions (get_schemas_filtered, with the trace lines going to
// a real log) must take under 1 ms.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_manager.h"
#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/registry/tool_schemas.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "storage/global_config_store.h"
#include "llm/gateway_auth.h"

namespace fs = std::filesystem;
namespace reg = tarvo::runtime::registry;
namespace tools = tarvo::runtime::tools;

namespace {

// Builds one shared Setup with a registry, a request context and a tool maker, then repeats
// one_turn on it and divides the elapsed time by the number of turns. The library benchmark
// reports batches, while report_bound takes its own longer measurement, and only that one decides
// the verdict. Both send a single coroutine to the runtime and block the main thread until it
// ends. Order matters in main: logging comes first, then the Setup, and the Setup is destroyed
// before the logs are flushed and removed.
constexpr double kBoundMs = 1.0;

// Has a name and a catalog entry but does no work: call returns an empty result at once. It can
// fill a place in the registry without needing the services of a real tool.
class BenchTool final : public tools::RuntimeTool {
 public:
  explicit BenchTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  tarvo::async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry(name_, "A tool used to measure tool preparation.");
  }
  tarvo::async::Task<tools::ToolCallResult> call(nlohmann::json, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{};
  }

 private:
  std::string name_;
};

// One object fills three service roles of the context, so the same pointer is assigned to each of
// them. Its refresh reports success without doing anything.
struct Services final : tarvo::runtime::tools::ExecutionService,
                        tarvo::runtime::tools::AgentService,
                        tarvo::runtime::tools::builtin::skill::SkillRegistryRefresher {
  tarvo::Status refresh() override { return {}; }
};

struct Setup {
  tarvo::async::Runtime runtime{tarvo::async::Runtime::Options{1, 2}};
  reg::SharedToolRegistry registry = std::make_shared<reg::ToolRegistry>();
  tarvo::runtime::worker::RequestToolMaker maker;
  tarvo::runtime::tools::ToolBuildContext context;
  reg::ToolDescriptionOverrides overrides;

  // The process id keeps two runs at the same time from sharing a folder, which matters because
  // the destructor deletes it whole.
  fs::path folder = fs::temp_directory_path() / ("tarvo-bench-tool-sets-home-" + std::to_string(::getpid()));

  Setup() {
    runtime.start();
    fs::create_directories(folder);
    std::vector<reg::SharedRuntimeTool> globals = reg::builtin_global_runtime_tools();
    const std::vector<std::string> global_names = reg::global_runtime_tools();
    for (std::size_t i = globals.size(); i < global_names.size(); ++i)
      globals.push_back(std::make_shared<BenchTool>(global_names[i]));
    if (!tarvo::async::block_on(runtime.executor(), reg::build_tool_registry(registry, globals)))
      std::abort();
    // The MCP tools are put straight into the registry after it is built. Each needs both entries
    // under the same name: the definition with its schema, and the runtime tool.
    for (int i = 0; i < 26; ++i) {
      std::string name = "mcp__bench_server__tool_" + std::to_string(i);
      tools::ToolCatalogEntry entry;
      // new_catalog_tool_entry yields only the base part of an entry, so the cast assigns that
      // part and the schema is added separately.
      static_cast<tools::ToolCatalogEntryMeta&>(entry) = tools::new_catalog_tool_entry(name, "An MCP tool.");
      entry.input_schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
      registry->tool_definitions.value.emplace(name, entry);
      (void)reg::insert_runtime_tool(registry->runtime_tools.value, name, std::make_shared<BenchTool>(name));
    }
    // The Agent, skill and agenda tools stand in as plain tools (their services here are bare); the others
    // are their descriptors' own.
    maker = [](const tools::ToolDescriptor& d, const tools::ToolBuildContext& c) -> reg::SharedRuntimeTool {
      // Built once, on the first call, and reused by later turns, so filling the set does not add
      // to the cost of every turn.
      static const std::set<std::string, std::less<>> stand_ins = [] {
        std::set<std::string, std::less<>> names = {"Agent", "Skill", "RefreshSkills", "SkillMarketSearch",
                                                    "SkillMarketInstall"};
        for (std::string_view agenda : tools::builtin::agenda::AGENDA_TOOLS) names.emplace(agenda);
        return names;
      }();
      if (stand_ins.contains(d.name)) return std::make_shared<BenchTool>(d.name);
      // A descriptor without a maker function yields null instead of a call through an empty
      // function.
      return d.make_request_tool ? d.make_request_tool(d.name, c) : nullptr;
    };

    auto services = std::make_shared<Services>();
    auto background = std::make_shared<tools::shell::BackgroundTaskServices>();
    background->task_store = std::make_shared<tarvo::runtime::agent::AsyncTaskStore>();
    context.workspace_root = fs::temp_directory_path();
    context.agenda_text = "emp-bench";
    context.background_tasks = background;
    context.execution_service = services;
    context.agent_service = services;
    context.image_service = std::make_shared<tarvo::runtime::tools::ImageService>();
    context.skill_refresher = services;
    context.invocation_service = std::make_shared<tarvo::runtime::agent::InMemoryAgentInvocationStore>();
    // The marketplace tools: "find-skills" loaded, a cloud login handle, install folders.
    tarvo::plugin::skill::LoadedSkill find_skills;
    find_skills.id = (folder / "skills" / "find-skills").string();
    find_skills.name = "find-skills";
    context.skill_index = std::make_shared<tarvo::plugin::skill::SkillRegistry>();
    // The index gets its single skill by hand; no skill files are written or read here.
    tarvo::plugin::skill::replace_skills(*context.skill_index, {find_skills});
    auto config = std::make_shared<tarvo::storage::GlobalConfigStore>(
        tarvo::storage::GlobalConfigStore::open(folder / "global"));
    context.cloud = tarvo::llm::auth_session_keys(
        tarvo::auth::AuthManager::create(std::move(config), nullptr, folder, "bench"));
    context.marketplace_install =
        tarvo::runtime::tools::MarketplaceInstallDirs{folder / "u", folder / "g", folder / "tmp"};

    std::string agent_text =
        tools::lookup_catalog_tool_entry("Agent")->description +
        "\n\n<available_subagent_types>\n- `general-purpose` — any task\n</available_subagent_types>";
    // The Agent override appends a list of subagent types to the catalog description and keeps the
    // catalog schema. The two marketplace overrides below repeat their catalog entries unchanged.
    overrides["Agent"] = {"Agent", agent_text, tools::lookup_catalog_tool_entry("Agent")->input_schema};
    for (const char* name : {"SkillMarketSearch", "SkillMarketInstall"}) {
      auto entry = tools::lookup_catalog_tool_entry(name);
      overrides[name] = {entry->name, entry->description, entry->input_schema};
    }
  }
  ~Setup() {
    // The destructor body runs before the members are destroyed, so the runtime is stopped while
    // the registry and context still exist, and before the folder is deleted.
    runtime.stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  tarvo::async::Task<std::size_t> one_turn() {
    auto dispatcher = co_await tarvo::runtime::worker::build_runtime_tools(context, registry, maker);
    auto definitions =
        co_await reg::get_schemas_filtered(registry, reg::ToolNameFilter::all(), {}, overrides);
    // A missing SkillMarketInstall adds 1000 to the result, so a setup that lost the marketplace
    // tools shows in the definitions counter: 60 definitions would read as 1060.
    co_return definitions.size() + (dispatcher->find_tool("SkillMarketInstall") ? 0 : 1000);
  }
};

// Held by pointer so that main chooses when it is built and destroyed. setup() dereferences it
// unchecked, so it may be called only between those two points.
std::unique_ptr<Setup> g_setup;

Setup& setup() { return *g_setup; }

// Turns run back to back inside one coroutine on the runtime's I/O thread, as turns do, and are timed
// there: handing each turn to the runtime from this thread would measure thread wake-ups on a busy
// machine instead.
double thread_cpu_seconds() {
  // This clock counts only the calling thread's CPU time, so two readings can be subtracted only
  // when both were taken on the same thread.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Timing {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of the I/O thread
};

tarvo::async::Task<Timing> timed_turns(Setup* s, int turns) {
  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  std::size_t offered = 0;
  // The sum of the counts goes to DoNotOptimize after the loop, so the result of each turn stays
  // in use.
  for (int i = 0; i < turns; ++i) offered += co_await s->one_turn();
  benchmark::DoNotOptimize(offered);
  co_return Timing{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                   thread_cpu_seconds() - cpu_start};
}

constexpr int kTurnsPerBatch = 100;

void BM_TurnToolPreparation(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // The coroutine holds a plain pointer to the Setup. Blocking here until it finishes keeps that
    // pointer valid.
    Timing t = tarvo::async::block_on(s.runtime.executor(), timed_turns(&s, kTurnsPerBatch));
    // The manual time is that of one turn, not of the batch: a batch of 40 ms is reported as 400
    // microseconds.
    state.SetIterationTime(t.wall / kTurnsPerBatch);
    // Assigned anew in each iteration, so the counter shows the last batch, not a mean over all of
    // them.
    state.counters["io_thread_cpu_us"] = t.cpu / kTurnsPerBatch * 1e6;
  }
  state.counters["definitions"] =
      static_cast<double>(tarvo::async::block_on(s.runtime.executor(), s.one_turn()));
}
BENCHMARK(BM_TurnToolPreparation)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Runs 20 turns first and drops their timing, so first-use costs stay out of the mean of the 1000
// that follow. Wall time is what the bound judges; the CPU time is only printed.
void report_bound(tarvo::bench::Verdicts& verdicts) {
  Setup& s = setup();
  (void)tarvo::async::block_on(s.runtime.executor(), timed_turns(&s, 20));
  constexpr int kTurns = 1000;
  Timing t = tarvo::async::block_on(s.runtime.executor(), timed_turns(&s, kTurns));
  double ms = t.wall * 1000.0 / kTurns;
  double cpu_ms = t.cpu * 1000.0 / kTurns;
  std::printf("tool preparation per turn: %.3f ms wall, %.3f ms of the I/O thread\n", ms, cpu_ms);
  verdicts.at_most("tool preparation per turn ms", ms, kBoundMs);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path logs = fs::temp_directory_path() / ("tarvo-bench-tool-sets-" + std::to_string(::getpid()));
  // Without logging the run goes on, but the figures then leave out the cost of writing trace
  // lines.
  if (!tarvo::logging::init_logging(logs))
    std::fprintf(stderr, "logging not installed; trace lines are not written\n");
  g_setup = std::make_unique<Setup>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvo::bench::Verdicts verdicts;
  report_bound(verdicts);
  // Stops the runtime before the flush, so lines logged during the teardown can still reach the
  // log before its folder is removed.
  g_setup.reset();
  (void)tarvo::logging::flush_logs();
  std::error_code ec;
  fs::remove_all(logs, ec);
  return verdicts.exit_code();
}
