// list_agenda_occurrences: the past firings of one of the bound employee's items, newest first.
#include <limits>
#include <utility>

#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

namespace {
constexpr std::uint64_t kDefaultOccurrenceLimit = 20;
}  // namespace

// Ownership is settled on the item, because the occurrences are then loaded by item id alone.
ToolCallResult list_agenda_occurrences(const AgendaToolBinding& binding, const nlohmann::json& input,
                                       const ToolExecutionContext& context) {
  (void)context;
  auto id = string_field(input, "agenda_item_id");
  if (!id) return tl::unexpected(input_error(kListAgendaOccurrences, "missing 'agenda_item_id'"));
  auto item = load_own_agenda_item(binding, *id, "can only list own agenda occurrences");
  if (!item) return tl::unexpected(std::move(item.error()));
  // A missing, negative or non-integer limit becomes 20; 0 is passed on as 0.
  const std::uint64_t limit = limit_field(input, "limit").value_or(kDefaultOccurrenceLimit);
  // Clamps before narrowing: with a 32-bit size_t, a plain cast would turn 4294967301 into 5,
  // whereas this gives 4294967295.
  const std::size_t capped = limit > std::numeric_limits<std::size_t>::max()
                                 ? std::numeric_limits<std::size_t>::max()
                                 : static_cast<std::size_t>(limit);
  auto occurrences = ra::load_agenda_occurrences(*binding.store, *id, capped);
  if (!occurrences) return tl::unexpected(store_failed(occurrences.error()));
  nlohmann::json out = nlohmann::json::array();
  // Keeps the order in which the store returned the occurrences; no sorting happens here.
  for (const auto& occurrence : *occurrences) out.push_back(ra::occurrence_to_value(occurrence));
  return agenda_result(kListAgendaOccurrences, std::move(out));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
