#pragma once
// The builtin catalog entries, one builder per tool, grouped by file as the tools are grouped (files, shell,
// agents and teams, task list, question and search, memory, agenda, image and skills), and the small schema
// vocabulary they are written in. Only the catalog's build uses these.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::tools {

// An entry with the defaults of new_catalog_tool_entry and an empty object schema.
ToolCatalogEntry make_entry(std::string_view name, std::string_view description);

// {"type": type} and {"type": type, "description": description}.
nlohmann::json typed(std::string_view type);
nlohmann::json typed(std::string_view type, std::string_view description);
// `value` with one more member.
nlohmann::json with(nlohmann::json value, std::string_view key, nlohmann::json member);
// A JSON array of strings in the given order.
nlohmann::json strings(std::initializer_list<std::string_view> items);
// {"type": "object", "properties": properties, "required": required}; "required" is written even when empty.
nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required);

// The global-tool factory of a descriptor.
template <class Tool>
std::shared_ptr<const RuntimeTool> make_tool() {
  return std::make_shared<Tool>();
}

// A descriptor that says no more than the tool's place: global with its factory, or request-scoped at its
// slot with its requirement (none: always) and its factory.
ToolDescriptor global_descriptor(std::string name, ToolCatalogEntry (*entry)(),
                                 std::shared_ptr<const RuntimeTool> (*make)(), BuiltinAgentSlots agents = {});
ToolDescriptor request_scoped_descriptor(std::string name, ToolCatalogEntry (*entry)(), int slot,
                                         RequestToolReady ready, RequestToolFactory make,
                                         BuiltinAgentSlots agents = {});

// File tools.
ToolCatalogEntry read_tool_entry();
ToolCatalogEntry glob_tool_entry();
ToolCatalogEntry write_tool_entry();
ToolCatalogEntry edit_tool_entry();
ToolCatalogEntry grep_tool_entry();
// Shell and background-task tools.
ToolCatalogEntry bash_tool_entry();
ToolCatalogEntry powershell_tool_entry();
ToolCatalogEntry task_output_tool_entry();
ToolCatalogEntry task_stop_tool_entry();
// Agent and team tools.
ToolCatalogEntry agent_tool_entry();
ToolCatalogEntry team_create_tool_entry();
ToolCatalogEntry team_delete_tool_entry();
ToolCatalogEntry team_switch_tool_entry();
ToolCatalogEntry teammate_stop_tool_entry();
ToolCatalogEntry send_message_tool_entry();
// Task list tools.
ToolCatalogEntry task_create_tool_entry();
ToolCatalogEntry task_update_tool_entry();
ToolCatalogEntry task_list_tool_entry();
ToolCatalogEntry task_get_tool_entry();
ToolCatalogEntry task_claim_tool_entry();
// Question and web search tools.
ToolCatalogEntry web_search_tool_entry();
ToolCatalogEntry ask_user_question_tool_entry();
// Memory tools.
ToolCatalogEntry write_memory_tool_entry();
ToolCatalogEntry search_memory_tool_entry();
// Agenda tools.
ToolCatalogEntry create_agenda_item_tool_entry();
ToolCatalogEntry list_agenda_items_tool_entry();
ToolCatalogEntry update_agenda_item_tool_entry();
ToolCatalogEntry cancel_agenda_item_tool_entry();
ToolCatalogEntry skip_occurrence_tool_entry();
ToolCatalogEntry list_agenda_occurrences_tool_entry();
// Image and skill tools.
ToolCatalogEntry skill_tool_entry();
ToolCatalogEntry refresh_skills_tool_entry();
ToolCatalogEntry image_task_tool_entry();
ToolCatalogEntry skill_market_search_tool_entry();
ToolCatalogEntry skill_market_install_tool_entry();

// The one list of builtin tools, in catalog order: a new tool is one more X(<name>) here, its descriptor
// `ToolDescriptor <name>_tool_descriptor()` beside its entry in its group's *_tool_definitions.cpp;
// builtin_tool_descriptors() (tool_descriptor.cpp) gives them in this order.
#define TARVO_BUILTIN_TOOLS(X) X(read) X(glob) X(write) X(edit) X(bash) X(powershell) X(grep) X(web_search) \
  X(agent) X(task_output) X(skill) X(ask_user_question) X(task_create) X(task_update) X(task_list) X(task_get) \
  X(task_claim) X(task_stop) X(team_create) X(team_delete) X(team_switch) X(teammate_stop) X(send_message) \
  X(write_memory) X(search_memory) X(create_agenda_item) X(list_agenda_items) X(update_agenda_item) \
  X(cancel_agenda_item) X(skip_occurrence) X(list_agenda_occurrences) X(refresh_skills) X(image_task) \
  X(skill_market_search) X(skill_market_install)
// What is made of each name: its descriptor's declaration, and its place in a braced list.
#define TARVO_BUILTIN_TOOL_DECLARATION(name) ToolDescriptor name##_tool_descriptor();
#define TARVO_BUILTIN_TOOL_DESCRIPTOR(name) name##_tool_descriptor(),

TARVO_BUILTIN_TOOLS(TARVO_BUILTIN_TOOL_DECLARATION)

}  // namespace tarvo::runtime::tools
