// update_agenda_item: title, prompt, rule and the active/paused state of one of the bound employee's
// items. The load, the ownership check, the merge and the write happen in one hold of the agenda lock, so
// a firing recorded meanwhile (its count and next fire time) is never overwritten.
#include <optional>
#include <string>
#include <utility>

#include "runtime/agenda/recurrence.h"
#include "runtime/run/permission_mode_order.h"
#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

namespace {

// The change against the stored item, or the tool's own refusal (kept in `refusal`, so its kind survives
// the store's plain error).
Result<ra::AgendaItem> merge_update(const AgendaToolBinding& binding, const nlohmann::json& input,
                                    const ra::AgendaItem& stored, run::PermissionMode turn_mode,
                                    std::optional<ToolError>& refusal) {
  const auto refuse = [&](ToolError error) -> Result<ra::AgendaItem> {
    refusal = std::move(error);
    return fail(tool_error_text(*refusal));
  };
  if (stored.organizer_employee_id != binding.employee_id)
    return refuse(permission_denied("can only update own agenda items"));
  ra::AgendaItem next = stored;
  if (auto title = string_field(input, "title")) next.title = std::move(*title);
  if (auto prompt = string_field(input, "prompt")) next.prompt = std::move(*prompt);
  if (const nlohmann::json* rule = any_field(input, "rule")) {
    if (rule->is_null()) {
      next.rule.reset();
    } else {
      auto decoded = decode_agenda_rule(*rule);
      if (!decoded) return refuse(execution_failed("rule: " + decoded.error().message()));
      next.rule = std::move(*decoded);
    }
  }
  if (auto status = string_field(input, "status")) {
    if (*status == "active") {
      next.status = ra::AgendaStatus::Active;
    } else if (*status == "paused") {
      next.status = ra::AgendaStatus::Paused;
    } else {
      return refuse(
          input_error(kUpdateAgendaItem, "status only supports active|paused, got '" + *status + "'"));
    }
  }
  const ra::UtcTime now = binding.store->now();
  next.updated_at = now;
  // What the item runs now comes from this turn too, and may still hold what an earlier, stricter one wrote.
  next.permission_mode =
      stored.permission_mode ? run::stricter_permission_mode(*stored.permission_mode, turn_mode) : turn_mode;
  // An edit that leaves the item firing at the instant that was due before the gap's first edit (and not
  // yet claimed by the minute pass) keeps that firing.
  ra::set_next_fire_after_agenda_edit(stored, next, now);
  return next;
}

}  // namespace

ToolCallResult update_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context) {
  auto id = string_field(input, "id");
  if (!id) return tl::unexpected(input_error(kUpdateAgendaItem, "missing 'id'"));
  std::optional<ToolError> refusal;
  auto written = ra::update_agenda_item_with(*binding.store, *id, [&](const ra::AgendaItem& stored) {
    return merge_update(binding, input, stored, context.permission_mode, refusal);
  });
  if (refusal) return tl::unexpected(std::move(*refusal));
  if (!written) return tl::unexpected(store_failed(written.error()));
  return agenda_result(kUpdateAgendaItem, ra::agenda_item_to_value(*written));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
