/*
 * Resolves the signed-in user's agenda folder, has the store orphan the deleted employee's items
 * there, and turns a store failure into a warning. The count of changed items is dropped, so
 * callers get no sign of success or failure.
 */
#include "runtime/agenda/agenda_ops.h"

#include <string>

#include "logging/logging.h"
#include "runtime/agenda/agenda_store.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::agenda {

namespace {
constexpr const char* kLogTarget = "app_lib::web_api";
}

void orphan_agenda_items_for_employee(const storage::CurrentUserStorage& storage,
                                      std::string_view employee_id) {
  auto paths = storage.paths();
  if (!paths) return;
  const AgendaStore store = agenda_store_at(paths->user_root);
  auto changed = orphan_agenda_items_of(store, employee_id);
  if (!changed)
    TLOG_WARN(kLogTarget, "[web-api] failed to orphan agenda items for deleted employee {}: {}",
              std::string(employee_id), changed.error().message());
}

}  // namespace tarvo::runtime::agenda
