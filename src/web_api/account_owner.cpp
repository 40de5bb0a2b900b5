#include "web_api/account_owner.h"

#include "storage/current_user_storage.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

std::string active_account_owner(const storage::CurrentUserStorage* users) {
  if (!users) return std::string();
  const auto key = users->current_user_key();
  return key ? storage::user_folder_name(*key) : std::string();
}

std::string active_account_owner(const ApiCore& core) { return active_account_owner(core.user_storage.get()); }

}  // namespace tarvo::web_api
