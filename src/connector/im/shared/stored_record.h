#pragma once
// The rules a platform's stored record (connector/im/<platform>/stored_config.h) is read, checked and
// written by: the same for every platform whose record carries `schema_version`, `platform`, `configured`
// and a `kPlatform`. Checked: schema, platform, configured, then the required texts in the record's order.
// Written in the record's key order through a temporary file that is flushed and renamed, so a crash never
// leaves a torn file.
//
// Blocking: callers on the asynchronous runtime go through run_blocking.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "common/json_record.h"
#include "common/result.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::connector::im::shared {

// A required text: not blank once Unicode white space is trimmed.
struct RequiredText {
  const char* name;
  const std::string* value;
};

// The first blank one's "Invalid <Name> config: <name> is required".
Status first_blank(runtime::events::ImPlatform platform, std::initializer_list<RequiredText> texts);

// The rules every record shares, in their order: schema, platform, configured.
Status common_rules(runtime::events::ImPlatform own, std::uint32_t schema, runtime::events::ImPlatform stored,
                    bool configured);

// The rules every record shares, then its required texts in the record's order.
template <class Config>
Status record_rules(const Config& c, std::initializer_list<RequiredText> texts) {
  if (Status st = common_rules(Config::kPlatform, c.schema_version, c.platform, c.configured); !st) return st;
  return first_blank(Config::kPlatform, texts);
}

// Metadata can be looked at: else there is no record. Then the whole text, or the read error.
Result<std::optional<std::string>> read_config_text_if_present(const std::filesystem::path& path);

// Writes the bytes to a temporary file, flushes it and renames it over `path` (folder flushed too).
// A channel's configuration holds its credentials: 0600 in a 0700 folder.
Status replace_config_file(const std::filesystem::path& path, const std::string& bytes);

// The platform's record: none when the file cannot be looked at; the read error, "Failed to parse <path>"
// with the reader's cause, or the validator's first failure otherwise. A broken file is never repaired,
// replaced or deleted.
template <class T>
Result<std::optional<T>> load_stored_record(const std::filesystem::path& channels_dir,
                                            Status (*validate)(const T&)) {
  const std::filesystem::path path = channel_config_path(channels_dir, T::kPlatform);
  auto text = read_config_text_if_present(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<T>{};
  auto record = from_json_text<T>(**text);
  if (!record) return fail(record.error().context("Failed to parse " + path.string()));
  if (Status valid = validate(*record); !valid) return tl::unexpected(valid.error());
  return std::optional<T>(std::move(*record));
}

// Validates (a failure writes nothing), creates the folder, writes ".config.json.<pid>.<ns>.tmp", flushes
// it and renames it over config.json.
template <class T>
Status save_stored_record(const std::filesystem::path& channels_dir, const T& record,
                          Status (*validate)(const T&)) {
  if (Status valid = validate(record); !valid) return valid;
  return replace_config_file(channel_config_path(channels_dir, T::kPlatform), tarvo::to_json_pretty(record));
}

}  // namespace tarvo::connector::im::shared
