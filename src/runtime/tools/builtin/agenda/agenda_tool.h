#pragma once
// The six agenda tools of a digital employee: each object holds one binding (the employee it acts for and
// its own value of the signed-in user's agenda store) and reads the store afresh on every call. Each call
// runs its whole body on the blocking pool, since every step is file work or JSON printing.
//
//   auto binding = std::make_shared<const AgendaToolBinding>(AgendaToolBinding{"emp-1", store});
//   auto tool = make_agenda_tool("create_agenda_item", binding);
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/agenda/agenda_store.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

inline constexpr std::string_view kCreateAgendaItem = "create_agenda_item";
inline constexpr std::string_view kListAgendaItems = "list_agenda_items";
inline constexpr std::string_view kUpdateAgendaItem = "update_agenda_item";
inline constexpr std::string_view kCancelAgendaItem = "cancel_agenda_item";
inline constexpr std::string_view kSkipOccurrence = "skip_occurrence";
inline constexpr std::string_view kListAgendaOccurrences = "list_agenda_occurrences";

// The six agenda tools in their fixed order.
enum class AgendaToolKind { Create, List, Update, Cancel, SkipOccurrence, ListOccurrences };
inline constexpr std::array<std::string_view, 6> AGENDA_TOOLS = {kCreateAgendaItem, kListAgendaItems,
                                                                 kUpdateAgendaItem, kCancelAgendaItem,
                                                                 kSkipOccurrence,   kListAgendaOccurrences};

// The kind of an agenda tool name. Any other name means the name list and the agenda rule went out of
// step: the process ends with "internal error: entered unreachable code: agenda tool name list out of
// sync".
AgendaToolKind agenda_tool_kind(std::string_view name);

struct AgendaToolBinding {
  std::string employee_id;
  std::shared_ptr<const runtime::agenda::AgendaStore> store;
};
using SharedAgendaToolBinding = std::shared_ptr<const AgendaToolBinding>;

// What a tool body answers; run on the blocking pool. The context is read only for the workspace check.
using AgendaToolBody = ToolCallResult (*)(const AgendaToolBinding& binding, const nlohmann::json& input,
                                          const ToolExecutionContext& context);

class AgendaTool final : public RuntimeTool {
 public:
  AgendaTool(std::string_view name, bool read_only, AgendaToolBody body, SharedAgendaToolBinding binding)
      : name_(name), read_only_(read_only), body_(body), binding_(std::move(binding)) {}

  std::string name() const override { return name_; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool flag_c() const override { return read_only_; }  // read-only
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

  const AgendaToolBinding& binding() const { return *binding_; }

 private:
  std::string name_;
  bool read_only_;
  AgendaToolBody body_;
  SharedAgendaToolBinding binding_;
};

// The tool of that name on `binding`; null for any other name.
std::shared_ptr<const RuntimeTool> make_agenda_tool(std::string_view name, SharedAgendaToolBinding binding);

// The bodies, one per tool (create.cpp, list.cpp, list_occurrences.cpp, update.cpp, cancel.cpp, skip.cpp).
ToolCallResult create_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context);
ToolCallResult list_agenda_items(const AgendaToolBinding& binding, const nlohmann::json& input,
                                 const ToolExecutionContext& context);
ToolCallResult list_agenda_occurrences(const AgendaToolBinding& binding, const nlohmann::json& input,
                                       const ToolExecutionContext& context);
ToolCallResult update_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context);
ToolCallResult cancel_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context);
ToolCallResult skip_occurrence(const AgendaToolBinding& binding, const nlohmann::json& input,
                               const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::builtin::agenda
