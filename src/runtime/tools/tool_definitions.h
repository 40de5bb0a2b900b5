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

// Each tool's descriptor, beside its entry in the same file.
ToolDescriptor read_tool_descriptor();
ToolDescriptor glob_tool_descriptor();
ToolDescriptor write_tool_descriptor();
ToolDescriptor edit_tool_descriptor();
ToolDescriptor grep_tool_descriptor();
ToolDescriptor bash_tool_descriptor();
ToolDescriptor powershell_tool_descriptor();
ToolDescriptor task_output_tool_descriptor();
ToolDescriptor task_stop_tool_descriptor();
ToolDescriptor agent_tool_descriptor();
ToolDescriptor team_create_tool_descriptor();
ToolDescriptor team_delete_tool_descriptor();
ToolDescriptor team_switch_tool_descriptor();
ToolDescriptor teammate_stop_tool_descriptor();
ToolDescriptor send_message_tool_descriptor();
ToolDescriptor task_create_tool_descriptor();
ToolDescriptor task_update_tool_descriptor();
ToolDescriptor task_list_tool_descriptor();
ToolDescriptor task_get_tool_descriptor();
ToolDescriptor task_claim_tool_descriptor();
ToolDescriptor web_search_tool_descriptor();
ToolDescriptor ask_user_question_tool_descriptor();
ToolDescriptor write_memory_tool_descriptor();
ToolDescriptor search_memory_tool_descriptor();
ToolDescriptor create_agenda_item_tool_descriptor();
ToolDescriptor list_agenda_items_tool_descriptor();
ToolDescriptor update_agenda_item_tool_descriptor();
ToolDescriptor cancel_agenda_item_tool_descriptor();
ToolDescriptor skip_occurrence_tool_descriptor();
ToolDescriptor list_agenda_occurrences_tool_descriptor();
ToolDescriptor skill_tool_descriptor();
ToolDescriptor refresh_skills_tool_descriptor();
ToolDescriptor image_task_tool_descriptor();
ToolDescriptor skill_market_search_tool_descriptor();
ToolDescriptor skill_market_install_tool_descriptor();

}  // namespace tarvo::runtime::tools
