#pragma once
// One descriptor per tool: the facts the rest of the runtime asks about a tool instead of matching its name
// (what the model is shown, whether it writes files or runs commands, when a turn offers it, which workers
// and agent kinds get it, whether the conversation runtime builds it once or per request, and how).
//
// The builtin descriptors are listed once, in catalog order (builtin_tool_descriptors); each comes from the
// definition file of its tool group. A tool added while the process runs (a build's own extra tool, a test's
// scratch tool) goes in through add_tool_descriptor and is then treated like a builtin one.
//
//   if (tools::tool_has(call.name, &tools::ToolDescriptor::writes_files)) ...
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools {

class RuntimeTool;
struct ToolBuildContext;

// Global: one object in the process-wide registry. RequestScoped: built for each turn from its services.
// CatalogOnly: only described (kept for old conversations).
enum class ToolScope : std::uint8_t { Global, RequestScoped, CatalogOnly };

// Which workers (sub-agents, teammates) may use the tool: Any unless the run is restricted, Base even then,
// Team only in a team (and always there), Never not at all.
enum class WorkerAccess : std::uint8_t { Any, Base, Team, Never };

// How a tool that takes a path is pre-checked: the label its stored pathGlob rules are looked up under,
// and whether it reads or writes.
struct ToolPathCheck {
  std::string_view action_label;
  permissions::PathAccessOp access;
};

// The place of a tool in each builtin agent's tool list, in the order the agent's definition names them;
// -1: the agent is not given it.
struct BuiltinAgentSlots {
  int daily_assistant = -1;
  int explore = -1;
};

// A request-scoped tool's requirement on the turn, and its factory (see ToolDescriptor).
using RequestToolReady = bool (*)(const ToolBuildContext& context);
using RequestToolFactory = std::shared_ptr<const RuntimeTool> (*)(std::string_view name,
                                                                  const ToolBuildContext& context);

struct ToolDescriptor {
  std::string name;
  ToolCatalogEntry (*catalog_entry)() = nullptr;  // what the model is shown
  ToolScope scope = ToolScope::CatalogOnly;
  std::shared_ptr<const RuntimeTool> (*make_global_tool)() = nullptr;  // Global tools only
  // The place among the request-scoped tools, whose fixed order the turn's tool set and its trace follow;
  // -1 comes after the placed ones.
  int request_scoped_slot = -1;
  // Request-scoped tools: whether the turn has what the tool requires (none: it always has), and the tool
  // built from the turn's context, which may decline with none. Without a factory the tool is left out. One
  // factory may serve a family of tools: it is handed the descriptor's name.
  RequestToolReady request_ready = nullptr;
  RequestToolFactory make_request_tool = nullptr;
  bool offered_to_model = true;        // false: never in a turn's tool list
  bool needs_work_folder = false;      // hidden from a turn without a work folder
  bool described_per_request = false;  // offered only through a per-turn description override
  bool writes_files = false;           // takes a "file_path" it creates or changes
  bool runs_commands = false;          // takes a "command" line it runs
  bool launches_agents = false;        // starts sub-agents and teammates
  bool makes_images = false;           // answers with generated images
  bool dissolves_team = false;         // ends the conversation's team
  bool reads_task_output = false;      // answers with a background task's or a teammate's output
  bool director_tool = false;          // one of the few tools of an expert-team turn and of a team lead
  // The path pre-check of the file tools (and ImageTask).
  std::optional<ToolPathCheck> path_check = std::nullopt;
  WorkerAccess workers = WorkerAccess::Any;
  int worker_team_slot = -1;  // the order in which a team worker is given the team tools
  BuiltinAgentSlots agents = {};
};

// The builtin descriptors in catalog order, freshly built.
std::vector<ToolDescriptor> builtin_tool_descriptors();

// Every descriptor: the builtin ones, then the added ones in the order they came.
std::vector<ToolDescriptor> tool_descriptors();
std::optional<ToolDescriptor> find_tool_descriptor(std::string_view name);
// Adds (or replaces, by name) a descriptor; its catalog entry goes into the catalog unless that holds the
// name already.
void add_tool_descriptor(ToolDescriptor descriptor);
// Withdraws an added descriptor and the catalog entry it brought; builtin descriptors stay.
void remove_tool_descriptor(std::string_view name);

// Whether the named tool's descriptor has the flag; false for names without a descriptor.
bool tool_has(std::string_view name, bool ToolDescriptor::*flag);
// The names whose descriptor has the flag, in descriptor order.
std::vector<std::string> tool_names_with(bool ToolDescriptor::*flag);
// A described tool the model is never offered (names without a descriptor are not withheld).
bool is_withheld_tool(std::string_view name);
// The names of every descriptor the model may be offered, in descriptor order.
std::vector<std::string> offered_tool_names();
// The request-scoped names in their fixed order.
std::vector<std::string> request_scoped_tool_names();
// Their descriptors in the same order.
std::vector<ToolDescriptor> request_scoped_tool_descriptors();
// The global names in descriptor order.
std::vector<std::string> global_tool_names();
WorkerAccess worker_access(std::string_view name);
// The names with WorkerAccess::Team, in their team order.
std::vector<std::string> worker_team_tool_names();
// The names a builtin agent is given, in its order.
std::vector<std::string> builtin_agent_tool_names(int BuiltinAgentSlots::*agent);

}  // namespace tarvo::runtime::tools
