#pragma once
// The template snapshot cache as the catalog refresh and the listing read it: where one template version
// lives (the Windows-safe layout, and the plain layout older builds wrote), loading it, and whether a
// cached file holds the bytes a manifest promises. Writing is `write_template_snapshot` of template_store.
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/employee/template_store.h"

namespace tarvo::runtime::employee {

// <cache>/<safe template id>/<safe version>.json.
std::filesystem::path template_snapshot_path(const std::filesystem::path& cache, std::string_view template_id,
                                             std::string_view version);

// Non-empty, neither "." nor "..", and without "/" or "\".
bool is_plain_path_segment(std::string_view text);

// <cache>/<template id>/<version>.json, the layout before names were made safe; only for plain segments.
std::optional<std::filesystem::path> legacy_template_snapshot_path(const std::filesystem::path& cache,
                                                                   std::string_view template_id,
                                                                   std::string_view version);

// The snapshot in the file, or nothing when it cannot be read or parsed.
std::optional<TemplateSnapshot> read_template_snapshot_file(const std::filesystem::path& path);

// The snapshot at the safe path, else at a distinct existing legacy path, else nothing.
std::optional<TemplateSnapshot> load_template_snapshot(const std::filesystem::path& cache,
                                                       std::string_view template_id,
                                                       std::string_view version);

// Whether a file for the version exists (safe path first, then legacy) and, unless the expected digest is
// blank, its SHA-256 equals it in any case. The expected text is compared untrimmed on purpose: a digest
// with stray white space is no digest of these bytes.
bool is_template_snapshot_cached(const std::filesystem::path& cache, std::string_view template_id,
                                 std::string_view version, std::string_view expected_sha256);

}  // namespace tarvo::runtime::employee
