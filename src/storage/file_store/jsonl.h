#pragma once
// JSON-lines logs: each line is compact JSON, the commit marker (TAB, U+2713) and a line feed, appended with
// one write and never edited. A reader takes a line as a record only when it carries the marker, so a torn
// last line (an append still in progress, or cut short) is never read.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"
#include "common/path_text.h"
#include "common/result.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

inline constexpr std::string_view kCommitMarker = "\t\xE2\x9C\x93";
inline constexpr std::size_t kJsonlReadBuffer = 8192;

// Appends `json_text` (one compact JSON value without line breaks), the marker and a line feed in one write,
// creating the parent folders and the file. Nothing is flushed or synced. A file whose last line was cut
// short gets a line feed first, so the fragment stays an unmarked line of its own.
Status append_marked_line(const std::filesystem::path& path, std::string_view json_text);

template <class T>
Status append_json_line(const std::filesystem::path& path, const T& record) {
  std::string text;
  try {
    text = to_json_text(encode(record));
  } catch (const std::exception& e) {
    return fail(invalid_data(e.what()));
  }
  return append_marked_line(path, text);
}

// Trailing white space (any Unicode White_Space) removed, then the text before the marker, or nothing when
// the line does not end with the marker. Works on raw bytes, so a torn line cut inside a character is
// simply unmarked.
std::optional<std::string_view> strip_commit_marker(std::string_view line);

// The reading contract: nothing when the file's metadata cannot be read; otherwise every marked line's
// JSON part, in file order, streamed through an 8 KiB buffer (LF ends a line, a CR before it is dropped, the
// last line needs no LF). Unmarked lines are dropped silently. A marked line that is not UTF-8, or a read
// failure, fails the whole read; the caller then discards what it was handed before.
Status for_each_marked_line(const std::filesystem::path& path,
                            const std::function<void(std::string_view json_part)>& on_line);

// The same marked lines newest first, the file read backwards in blocks: `on_line` answers whether to go
// on, so a reader after the latest records stops without reading the rest of the file. A marked line that
// is not UTF-8, or a read failure, ends the read with that error after the newer lines were handed over.
Status for_each_marked_line_newest_first(const std::filesystem::path& path,
                                         const std::function<bool(std::string_view json_part)>& on_line);

// Logs "Skipping malformed JSONL line in <quoted path>: <message>".
void warn_malformed_line(const std::filesystem::path& path, const Error& error);

// Decodes every marked line as a T; lines that do not decode are skipped with the warning.
template <class T>
Result<std::vector<T>> read_jsonl(const std::filesystem::path& path) {
  std::vector<T> out;
  auto status = for_each_marked_line(path, [&](std::string_view json) {
    auto value = from_json_text<T>(json);
    if (!value) {
      warn_malformed_line(path, value.error());
      return;
    }
    out.push_back(std::move(*value));
  });
  if (!status) return fail(status.error());
  return out;
}

}  // namespace tarvo::storage::file_store
