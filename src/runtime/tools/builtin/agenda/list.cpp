// list_agenda_items: the bound employee's own items, newest change first. A bad filter or limit falls
// back to none and to the default rather than failing the call.
#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

namespace {
constexpr std::uint64_t kDefaultItemLimit = 50;
}  // namespace

// Loads all items, narrows them to the employee and filter, then sorts and cuts. The cut has to
// come last, or newer items could be lost to older ones.
ToolCallResult list_agenda_items(const AgendaToolBinding& binding, const nlohmann::json& input,
                                 const ToolExecutionContext& context) {
  (void)context;
  auto items = ra::load_all_agenda_items(*binding.store);
  if (!items) return tl::unexpected(store_failed(items.error()));
  std::optional<std::vector<ra::AgendaStatus>> filter;
  // A null or malformed "status_in" leaves no filter, while [] keeps nothing.
  if (const nlohmann::json* value = any_field(input, "status_in")) filter = decode_status_filter(*value);
  const std::uint64_t limit = limit_field(input, "limit").value_or(kDefaultItemLimit);

  std::vector<ra::AgendaItem> kept;
  for (auto& item : *items) {
    if (item.organizer_employee_id != binding.employee_id) continue;
    if (filter && std::find(filter->begin(), filter->end(), item.status) == filter->end()) continue;
    kept.push_back(std::move(item));
  }
  // Items changed at the same instant stay in the order the store gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const ra::AgendaItem& a, const ra::AgendaItem& b) {
    return a.updated_at > b.updated_at;
  });
  // With 70 matches and no limit the 50 latest remain; a limit of 0 gives an empty array. The cast
  // cannot lose bits, as the limit is below kept.size() here.
  if (kept.size() > limit) kept.resize(static_cast<std::size_t>(limit));

  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : kept) out.push_back(ra::agenda_item_to_value(item));
  return agenda_result(kListAgendaItems, std::move(out));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
