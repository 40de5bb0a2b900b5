/*
 * Looks up cached snapshots on disk, trying the safe path first and the legacy layout second.
 * Loading parses the file, whereas the cached check compares raw bytes with a digest and never
 * parses them. Nothing is remembered between calls, so each answer reflects the files at that
 * moment.
 */
#include "runtime/employee/template_snapshot_cache.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>

#include "common/sha256.h"
#include "runtime/employee/store_files.h"
#include "storage/text_io.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;

namespace {

// Symbolic links are followed, so a dangling link counts as absent. Any error from the status call
// counts as absent too.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// Empty text is blank as well, because all_of holds on an empty range.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

fs::path template_snapshot_path(const fs::path& cache, std::string_view template_id,
                                std::string_view version) {
  return template_cache_path(cache, template_id, version);
}

bool is_plain_path_segment(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\\') == std::string_view::npos;
}

std::optional<fs::path> legacy_template_snapshot_path(const fs::path& cache, std::string_view template_id,
                                                      std::string_view version) {
  // Both names are joined to the cache path as they stand, so ".." would climb out of it and "a/b"
  // would add a level.
  if (!is_plain_path_segment(template_id) || !is_plain_path_segment(version)) return std::nullopt;
  // The suffix is appended as text because replacing the extension would turn "1.2.0" into
  // "1.2.json".
  return cache / fs::path(std::string(template_id)) / fs::path(std::string(version) + ".json");
}

std::optional<TemplateSnapshot> read_template_snapshot_file(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto snapshot = deserialize_TemplateSnapshot(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

std::optional<TemplateSnapshot> load_template_snapshot(const fs::path& cache, std::string_view template_id,
                                                       std::string_view version) {
  const fs::path primary = template_snapshot_path(cache, template_id, version);
  if (auto snapshot = read_template_snapshot_file(primary)) return snapshot;
  const auto legacy = legacy_template_snapshot_path(cache, template_id, version);
  // When making the names safe changes nothing, both paths are equal and a second read would only
  // repeat the first failure. A safe file that exists but does not parse still lets a distinct
  // legacy file answer.
  if (!legacy || *legacy == primary || !metadata_readable(*legacy)) return std::nullopt;
  return read_template_snapshot_file(*legacy);
}

bool is_template_snapshot_cached(const fs::path& cache, std::string_view template_id,
                                 std::string_view version, std::string_view expected_sha256) {
  fs::path chosen = template_snapshot_path(cache, template_id, version);
  // Existence alone picks the file here: once the safe file is present, a digest mismatch answers
  // false without a look at the legacy one.
  if (!metadata_readable(chosen)) {
    const auto legacy = legacy_template_snapshot_path(cache, template_id, version);
    if (!legacy || !metadata_readable(*legacy)) return false;
    chosen = *legacy;
  }
  if (is_blank(expected_sha256)) return true;
  auto bytes = storage::read_file_if_readable(chosen);
  if (!bytes) return false;
  // The lengths must match, so a 64-digit digest followed by a space (65 characters) is already
  // unequal.
  return equal_ignoring_ascii_case(sha256_hex(*bytes), expected_sha256);
}

}  // namespace tarvo::runtime::employee
