// skip_occurrence: one planned firing of a recurring item of the bound employee is passed over. "at" is
// read and checked before the item is looked up.
#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

ToolCallResult skip_occurrence(const AgendaToolBinding& binding, const nlohmann::json& input,
                               const ToolExecutionContext& context) {
  (void)context;
  auto id = string_field(input, "id");
  if (!id) return tl::unexpected(input_error(kSkipOccurrence, "missing 'id'"));
  auto at_text = string_field(input, "at");
  if (!at_text) return tl::unexpected(input_error(kSkipOccurrence, "missing 'at'"));
  auto at = parse_agenda_date_time(*at_text);
  if (!at) return tl::unexpected(execution_failed("at parse: " + at.error().message()));
  auto item = load_own_agenda_item(binding, *id, "can only skip own agenda items");
  if (!item) return tl::unexpected(std::move(item.error()));
  auto skipped = ra::skip_agenda_occurrence(*binding.store, *id, *at);
  if (!skipped) return tl::unexpected(store_failed(skipped.error()));
  return agenda_result(kSkipOccurrence, ra::agenda_item_to_value(*skipped));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
