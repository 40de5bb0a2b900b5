// The memory an MCP server with a large tool list costs: 500 tools whose tools/list answer is about 27.5 MB
// (the fixture server's many-tools mode), added to the server manager and connected as the add and connect
// routes do, the schemas collected for one turn's model request, then deleted; then added, connected and
// deleted once more. The heap figures are live heap bytes (the allocator's own count, so that pages it keeps
// for later do not read as use), each over the anchor measured in the same run: the heap one parsed copy of
// the very same schemas takes. The program's figures are its resident size, as the user's system shows it.
// Bounds: held once per server (after registration at most 1.3 copies, the tool objects and names included);
// a turn's collection of its tool definitions shares that tree (at most 0.05 of a copy: names and texts);
// after the last delete at most 0.05 of a copy left; after each delete the program's resident size at most
// 1.1 times what it was before the server was added. Run from a Release build.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "platform/memory.h"
#include "runtime/mcp/connection.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/mcp_tool_registration.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/registry/tool_schemas.h"
#include "tarvo_build_paths.h"

namespace {

using namespace tarvo;

constexpr int kTools = 500;
constexpr int kSchemaBytes = 55000;
constexpr double kRegisteredBound = 1.3;
constexpr double kTurnBound = 0.05;
constexpr double kLeftBound = 0.05;
constexpr double kResidentAfterDeleteBound = 1.1;

// Bytes the allocator has handed out and not yet had back.
double live_heap() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

double resident() { return static_cast<double>(bench::status_kib("VmRSS:")) * 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  // As the program sets its allocator up first thing.
  platform::limit_allocator_arenas();
  benchmark::Initialize(&argc, argv);
  bench::Verdicts verdicts;
  async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  const std::string endpoint = "python3 '" + std::string(TARVO_SOURCE_DIR) +
                               "/tests/fixtures/mcp/mcp_fixture.py' --mode many-tools --tools " +
                               std::to_string(kTools) + " --schema-bytes " + std::to_string(kSchemaBytes);
  auto registry = std::make_shared<runtime::registry::ToolRegistry>();
  auto manager = std::make_shared<runtime::mcp::McpServerManager>(registry);
  // As the add and connect routes do: a new connection added, then connected (listed and registered).
  const auto add_and_connect = [&]() -> tl::expected<std::vector<std::string>, std::string> {
    // Made outside the coroutine: a braced temporary inside a co_await expression is one the compiler
    // has been known to destroy twice.
    auto connection =
        runtime::mcp::create_mcp_connection({"big", "stdio", endpoint, std::nullopt}, nullptr, nullptr);
    return async::block_on(
        rt.executor(),
        [](std::shared_ptr<runtime::mcp::McpServerManager> m, runtime::mcp::SharedMcpConnection c)
            -> async::Task<tl::expected<std::vector<std::string>, std::string>> {
          auto added = co_await m->add_mcp_server(std::move(c));
          if (!added) co_return tl::unexpected(added.error().text());
          auto info = co_await m->connect_mcp_server("big");
          if (!info) co_return tl::unexpected(info.error().text());
          if (info->status != runtime::mcp::McpServerStatus::Ready)
            co_return tl::unexpected(info->last_error.value_or("not ready"));
          if (info->registered_tool_ids.size() != static_cast<std::size_t>(kTools))
            co_return tl::unexpected(std::string("tools missing"));
          co_return info->registered_tool_ids;
        }(manager, std::move(connection)));
  };
  // As the delete route does.
  const auto remove = [&] {
    auto removed = async::block_on(rt.executor(), manager->remove_mcp_server("big"));
    if (!removed) std::fprintf(stderr, "delete failed: %s\n", removed.error().text().c_str());
    return removed.has_value();
  };

  // A small server added, connected and deleted first, as a program that has been running has done: the
  // threads, code and tables any server needs are then in the baseline, and what the figures after a
  // delete measure is what the large tool list left.
  {
    const std::string small =
        "python3 '" + std::string(TARVO_SOURCE_DIR) + "/tests/fixtures/mcp/mcp_fixture.py'";
    auto connection =
        runtime::mcp::create_mcp_connection({"big", "stdio", small, std::nullopt}, nullptr, nullptr);
    const bool warmed =
        async::block_on(rt.executor(),
                        [](std::shared_ptr<runtime::mcp::McpServerManager> m,
                           runtime::mcp::SharedMcpConnection c) -> async::Task<bool> {
                          if (!co_await m->add_mcp_server(std::move(c))) co_return false;
                          auto info = co_await m->connect_mcp_server("big");
                          const bool ready = info && info->status == runtime::mcp::McpServerStatus::Ready;
                          co_return (co_await m->remove_mcp_server("big")).has_value() && ready;
                        }(manager, std::move(connection)));
    verdicts.require("a small server added and deleted first", warmed);
  }

  ::malloc_trim(0);
  const double before = live_heap();
  const double resident_before = resident();
  auto registered = add_and_connect();
  if (!registered) {
    std::fprintf(stderr, "registration failed: %s\n", registered.error().c_str());
    verdicts.require("500 tools registered", false);
    return verdicts.exit_code();
  }
  const double after_register = live_heap();

  // One turn's collection of the schemas for its model request, held as the request holds it.
  auto definitions = async::block_on(
      rt.executor(),
      runtime::registry::get_schemas_filtered(registry, runtime::registry::ToolNameFilter::all(), {}, {}));
  const double during_turn = live_heap();
  std::size_t offered = 0;
  std::string all_schemas = "[";
  for (const auto& d : definitions) {
    if (d.name.rfind("mcp__big__", 0) != 0) continue;
    ++offered;
    if (all_schemas.size() > 1) all_schemas += ",";
    all_schemas += d.parameters->dump();
  }
  all_schemas += "]";
  definitions.clear();
  definitions.shrink_to_fit();

  // The anchor: one parsed copy of the same schemas, measured and let go while the server is still there.
  double anchor = 0;
  {
    const double anchor_before = live_heap();
    nlohmann::json one_copy = nlohmann::json::parse(all_schemas);
    anchor = live_heap() - anchor_before;
    benchmark::DoNotOptimize(one_copy);
  }
  const double schema_text = static_cast<double>(all_schemas.size());
  std::string().swap(all_schemas);

  verdicts.require("deleted", remove());
  // No trim here: what the program hands back after a delete is the program's own doing.
  const double after_delete = live_heap();
  const double resident_after_delete = resident();
  // Deleted and added again, as a user who reconnects a server does.
  auto again = add_and_connect();
  verdicts.require("500 tools registered again", again.has_value());
  const double resident_reconnected = resident();
  verdicts.require("deleted again", remove());
  const double after_second_delete = live_heap();
  const double resident_after_second_delete = resident();
  std::printf("tools offered to the turn: %zu, schema text %.1f MiB, one parsed copy %.1f MiB\n", offered,
              mib(schema_text), mib(anchor));
  std::printf(
      "heap after registration +%.1f MiB, during a turn's collection +%.1f MiB more, after the delete "
      "%+.1f MiB\n",
      mib(after_register - before), mib(during_turn - after_register), mib(after_delete - before));
  verdicts.require("every tool offered to the turn", offered == static_cast<std::size_t>(kTools));
  verdicts.at_most("registered server in schema copies", (after_register - before) / anchor,
                   kRegisteredBound);
  verdicts.growth_at_most("turn collection in schema copies", (during_turn - after_register) / anchor,
                          kTurnBound);
  verdicts.growth_at_most("left after the delete in schema copies", (after_delete - before) / anchor,
                          kLeftBound);
  verdicts.growth_at_most("left after the second delete in schema copies",
                          (after_second_delete - before) / anchor, kLeftBound);
  std::printf(
      "resident before the add %.1f MiB, after the delete %.1f MiB, connected again %.1f MiB, after the "
      "second delete %.1f MiB\n",
      mib(resident_before), mib(resident_after_delete), mib(resident_reconnected),
      mib(resident_after_second_delete));
  verdicts.at_most("resident after the delete over before the add", resident_after_delete / resident_before,
                   kResidentAfterDeleteBound);
  verdicts.at_most("resident after the second delete over before the add",
                   resident_after_second_delete / resident_before, kResidentAfterDeleteBound);
  rt.stop();
  return verdicts.exit_code();
}
