#pragma once
// Whole-file JSON records kept with a backup: a write copies the current file to "<name>.bak" and moves the
// new text into place from "<name>.tmp"; a read that cannot read or decode the file falls back to the
// backup and copies it back over the damaged file. Every message names the main file in quoted form and is
// logged under "app_lib::storage::file_store::io".
//
// The primitives take no lock: callers serialise their writes of one file (the file store's writer mutex).
// A reader holds no lock either, so the copy-back of a used backup is skipped when the main file changed
// since the failed read: an old backup never replaces a newer write.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/result.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

inline constexpr std::string_view kIoLogTarget = "app_lib::storage::file_store::io";

// A JSON object whose values are all texts. A key given twice keeps its last value.
using JsonMap = std::map<std::string, std::string>;

// One cache file in shared/cache of a store root.
struct CacheEntry {
  std::string query;
  std::string query_hash;
  std::string results;
  std::string expires_at;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CacheEntry", field("query", &CacheEntry::query),
                         field("queryHash", &CacheEntry::query_hash), field("results", &CacheEntry::results),
                         field("expiresAt", &CacheEntry::expires_at));
  }
};

// True when the path's metadata can be read (it exists and can be looked at).
bool metadata_readable(const std::filesystem::path& path);

// The whole file as text; bytes that are not UTF-8 are an invalid-data error. A byte-order mark is kept
// (the JSON reader refuses it).
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// How a file's text becomes a T: the strict reader and the type's record, except for JsonMap.
template <class T>
struct JsonFileDecoder {
  static Result<T> decode(std::string_view text) { return from_json_text<T>(text); }
};
template <>
struct JsonFileDecoder<JsonMap> {
  static Result<JsonMap> decode(std::string_view text);
};

namespace detail {
// Runs `read_one` on the path, then on its backup with the recovery steps and log lines.
Status read_with_backup(const std::filesystem::path& path,
                        const std::function<Status(const std::filesystem::path&)>& read_one);
// Backup copy, temporary, replace.
Status write_text_with_backup(const std::filesystem::path& path, std::string_view text);
}  // namespace detail

// Reads and decodes one file; decoding failures become invalid-data errors carrying the decoder's message.
template <class T>
Result<T> read_json_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(text.error());
  auto value = JsonFileDecoder<T>::decode(*text);
  if (!value) return fail(invalid_data(value.error().full_text()));
  return value;
}

// Strict form: a file expected to exist; a missing file leads to the backup like any failed read.
template <class T>
Result<T> read_json_with_backup(const std::filesystem::path& path) {
  std::optional<T> out;
  auto status = detail::read_with_backup(path, [&](const std::filesystem::path& file) -> Status {
    auto value = read_json_file<T>(file);
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
  });
  if (!status) return fail(status.error());
  return std::move(*out);
}

// Optional form: nothing when the path's metadata cannot be read (the backup is not looked at).
template <class T>
Result<std::optional<T>> read_optional_json_with_backup(const std::filesystem::path& path) {
  if (!metadata_readable(path)) return std::optional<T>();
  auto value = read_json_with_backup<T>(path);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

// Serialises pretty (two spaces, no trailing newline) and writes with a kept backup.
template <class T>
Status write_json_with_backup(const std::filesystem::path& path, const T& value) {
  std::string text;
  try {
    text = to_json_pretty(encode(value));
  } catch (const std::exception& e) {
    return fail(invalid_data(e.what()));
  }
  return detail::write_text_with_backup(path, text);
}

// config.json in `folder` as a map of texts; an empty map when the file is absent.
Result<JsonMap> read_store_config_map(const std::filesystem::path& folder);

}  // namespace tarvo::storage::file_store
