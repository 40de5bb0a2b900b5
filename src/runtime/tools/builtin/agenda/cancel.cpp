// cancel_agenda_item: a soft delete of one of the bound employee's items; cancelling again only moves
// its change time.
#include <string>

#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

// The loaded item serves purely as the ownership gate; the change itself goes by id through the
// store, and the answer reports the status of the record the store hands back.
ToolCallResult cancel_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context) {
  (void)context;
  // An id of another JSON type, such as 5, is also reported as missing.
  auto id = string_field(input, "id");
  if (!id) return tl::unexpected(input_error(kCancelAgendaItem, "missing 'id'"));
  auto item = load_own_agenda_item(binding, *id, "can only cancel own agenda items");
  if (!item) return tl::unexpected(std::move(item.error()));
  // Must follow the ownership check, since this call is given no employee to compare with.
  auto cancelled = ra::mark_agenda_item_cancelled(*binding.store, *id, binding.store->now());
  if (!cancelled) return tl::unexpected(store_failed(cancelled.error()));
  nlohmann::json out = nlohmann::json::object();
  out["id"] = *id;
  out["status"] = std::string(ra::agenda_status_name(cancelled->status));
  return agenda_result(kCancelAgendaItem, std::move(out));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
