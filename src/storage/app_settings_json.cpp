/*
 * Converts the settings record to and from JSON and saves it to a store, one text per key. Saving
 * goes through the same JSON object that the front end gets, then seals the API key before it is
 * written.
 */
#include "storage/app_settings_json.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"

namespace tarvo::storage {

// A key missing from incoming JSON is not the same as a default: thinkingType becomes empty
// instead of "disabled", and keep-awake is off instead of on.
AppSettings app_settings_missing_key_values() {
  AppSettings s = default_app_settings();
  s.thinking_type.clear();
  s.im_channel_keep_awake_enabled = false;
  return s;
}

Result<AppSettings> app_settings_from_json(const nlohmann::json& value) {
  DecodeContext cx(false);
  // Decoding writes over this record, so absent keys keep the values set here.
  AppSettings out = app_settings_missing_key_values();
  if (!JsonCodec<AppSettings>::decode(value, out, cx)) {
    // The key (or array place) that was refused comes first, so the user sees which setting it was.
    const std::string where = cx.path_text();
    return fail(where.empty() ? cx.error().message() : where + ": " + cx.error().message());
  }
  return out;
}

nlohmann::json app_settings_to_json(const AppSettings& settings) {
  nlohmann::json out = nlohmann::json(encode(settings));  // plain json: keys in ascending byte order
  // JSON has no infinity or NaN. Saved, the null becomes the text "null", which does not parse as
  // a number, so loading gives 1.65 again.
  if (!std::isfinite(settings.analysis_threshold)) out["analysisThreshold"] = nullptr;
  return out;
}

// Strings are stored without JSON quotes; true becomes "true" and 8000 becomes "8000", the forms
// app_settings_from_map reads.
std::string app_settings_stored_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

Status save_app_settings(file_store::FileStore& store, const SecureStorage* master_key,
                         const AppSettings& settings) {
  const bool has_key = !settings.primary_api_key.empty();
  // Checked before the first write, so a missing master key changes nothing in the store. An empty
  // API key needs no master key.
  if (has_key && !master_key) return fail("未加载主密钥，无法加密保存 API Key");
  const nlohmann::json object = app_settings_to_json(settings);
  for (const auto& [key, value] : object.items()) {
    std::string text = app_settings_stored_text(value);
    if (key == "primaryApiKey" && has_key) {
      auto sealed = encrypt_string(*master_key, text);
      if (!sealed) return fail(sealed.error());
      text = std::move(*sealed);
    }
    // Stops at the first failed write; keys written before it stay stored.
    if (Status written = store.set_config_value(key, text); !written) return written;
  }
  // The key is also kept under its model's name, such as "apiKey:deepseek-v3". An empty key leaves
  // that entry as it was.
  if (has_key) {
    auto again = encrypt_string(*master_key, settings.primary_api_key);
    if (!again) return fail(again.error());
    if (Status written = store.set_config_value("apiKey:" + settings.primary_model, *again); !written)
      return written;
  }
  return {};
}

}  // namespace tarvo::storage
