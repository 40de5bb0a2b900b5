#pragma once
// Operations on the stored agenda items of the signed-in user.
#include <string_view>

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::runtime::agenda {

// Marks every "active" or "paused" item organised by `employee_id` as "orphaned" (an archived or deleted
// employee fires nothing more). Nothing while signed out; failures are logged, never passed on. Blocking
// file work: a coroutine calls it through async::run_blocking.
void orphan_agenda_items_for_employee(const storage::CurrentUserStorage& storage,
                                      std::string_view employee_id);

}  // namespace tarvo::runtime::agenda
