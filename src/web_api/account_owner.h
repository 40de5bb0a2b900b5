#pragma once
// The account a thing kept in memory belongs to: the folder name of the account whose scope was active
// when it was made. A registry of things accounts own keeps this beside each entry and finds an entry only
// for the account asking, so another account's id reads as an unknown one.
#include <string>

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

struct ApiCore;

// The active account's folder name ("t_<tenant>__u_<user>"), or "" when nobody's scope is active (or the
// state has no accounts): "" owns nothing, so nobody signed in reaches nothing of an account's.
std::string active_account_owner(const storage::CurrentUserStorage* users);
std::string active_account_owner(const ApiCore& core);

}  // namespace tarvo::web_api
