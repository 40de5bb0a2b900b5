#pragma once
// The settings record's JSON form (answers and request bodies) and its save into a file store, one key at
// a time. Only the settings routes and their tests include this.
#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "storage/app_settings.h"

namespace tarvo::storage {

class SecureStorage;
namespace file_store {
class FileStore;
}

// What a JSON object lacking a key gives: the defaults, except thinkingType "" and
// imChannelKeepAwakeEnabled false.
AppSettings app_settings_missing_key_values();

// An object key by key (unknown keys skipped, wrong types refused) over the missing-key values, or an array
// of at most 32 values in field order. The error is the reader's description.
Result<AppSettings> app_settings_from_json(const nlohmann::json& value);

// The 32 keys in ascending byte order; a threshold that is not finite is null.
nlohmann::json app_settings_to_json(const AppSettings& settings);

// Each key's stored text: a string as it is, anything else as compact JSON ("true", "7", "1.65", "null").
std::string app_settings_stored_text(const nlohmann::json& value);

// Writes the 32 keys in ascending byte order through `set_config_value`, the API key encrypted, then the
// key once more under "apiKey:" + primaryModel with a fresh nonce. Without a master key a non-empty API key
// fails before anything is written; the first failure stops the save (keys before it stay written).
Status save_app_settings(file_store::FileStore& store, const SecureStorage* master_key,
                         const AppSettings& settings);

}  // namespace tarvo::storage
