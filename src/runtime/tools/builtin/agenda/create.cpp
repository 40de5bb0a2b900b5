// create_agenda_item: a new item organised by the bound employee, its first fire time computed at the
// same instant that stamps it.
#include <string>
#include <utility>

#include "common/uuid.h"
#include "runtime/agenda/recurrence.h"
#include "runtime/tools/builtin/agenda/agenda_input.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"

namespace tarvo::runtime::tools::builtin::agenda {

namespace ra = runtime::agenda;

ToolCallResult create_agenda_item(const AgendaToolBinding& binding, const nlohmann::json& input,
                                  const ToolExecutionContext& context) {
  auto title = string_field(input, "title");
  if (!title) return tl::unexpected(input_error(kCreateAgendaItem, "missing field 'title'"));
  auto prompt = string_field(input, "prompt");
  if (!prompt) return tl::unexpected(input_error(kCreateAgendaItem, "missing field 'prompt'"));
  auto start_text = string_field(input, "start_at");
  if (!start_text) return tl::unexpected(input_error(kCreateAgendaItem, "missing field 'start_at'"));
  auto start_at = parse_agenda_date_time(*start_text);
  if (!start_at) return tl::unexpected(execution_failed("start_at parse: " + start_at.error().message()));
  std::string timezone = string_field(input, "timezone").value_or("Asia/Shanghai");

  std::optional<ra::RecurrenceRule> rule;
  if (const nlohmann::json* value = any_field(input, "rule"); value && !value->is_null()) {
    auto decoded = decode_agenda_rule(*value);
    if (!decoded) return tl::unexpected(execution_failed("rule: " + decoded.error().message()));
    rule = std::move(*decoded);
  }

  // The runner later authorises this folder for an unattended run, so only the caller's own workspace
  // (or a folder inside it) may be named.
  std::optional<std::string> workspace_path;
  if (auto requested = string_field(input, "workspace_path")) {
    auto confined = confine_agenda_workspace(kCreateAgendaItem, *requested, context);
    if (!confined) return tl::unexpected(std::move(confined.error()));
    workspace_path = std::move(*confined);
  }

  const ra::UtcTime now = binding.store->now();
  ra::AgendaItem item;
  item.id = "agenda-" + new_uuid_v4_text();
  item.title = std::move(*title);
  item.prompt = std::move(*prompt);
  item.organizer_employee_id = binding.employee_id;
  item.participants.push_back(ra::Participant{binding.employee_id, now});
  item.start_at = *start_at;
  item.timezone = std::move(timezone);
  item.rule = std::move(rule);
  item.status = ra::AgendaStatus::Active;
  item.workspace_path = std::move(workspace_path);
  item.created_at = now;
  item.updated_at = now;
  // Its firings run in no laxer mode than the turn that made it.
  item.permission_mode = context.permission_mode;
  item.next_fire_at.reset();
  if (auto next = ra::compute_next_fire_at(item, now)) item.next_fire_at = ra::AgendaTime(*next);

  auto stored = ra::insert_agenda_item(*binding.store, item);
  if (!stored) return tl::unexpected(store_failed(stored.error()));
  return agenda_result(kCreateAgendaItem, ra::agenda_item_to_value(*stored));
}

}  // namespace tarvo::runtime::tools::builtin::agenda
