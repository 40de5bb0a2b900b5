#include "runtime/agenda/agenda_ops.h"

namespace tarvo::runtime::agenda {

// The agenda store arrives with the item files; until then no employee has items to orphan.
void orphan_agenda_items_for_employee(const storage::CurrentUserStorage&, std::string_view) {}

}  // namespace tarvo::runtime::agenda
