#pragma once
// The JSON form of the account's model list, for the account answers to the front end.
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/client/account_records.h"

namespace tarvo::auth {

// One object per model, in list order, keys "id", "name", "modelType".
nlohmann::ordered_json available_models_to_json(const std::vector<client::AvailableModel>& models);

}  // namespace tarvo::auth
