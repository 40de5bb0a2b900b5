#pragma once
// The update package cache: "global/updater/" of the data home holds one package being cached, named by its
// version ("<version>.tar.gz"), and its record "meta.json" (replaced whole through a fresh temporary). The check
// tells absent, partial and complete apart by the file's length; a record of another package empties the
// folder. Blocking file work: coroutines call these through async::run_blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::updater {

struct CacheMeta {
  std::string version;
  std::string url;
  std::uint64_t expected_size = 0;  // 0: no size was given
  std::uint64_t downloaded_size = 0;
  bool complete = false;
  std::string etag;  // empty: none known
};

enum class CacheStatus { None, Partial, Complete };

struct CacheCheckResult {
  CacheStatus status = CacheStatus::None;
  std::uint64_t downloaded_size = 0;
};

std::filesystem::path updater_cache_dir(const std::filesystem::path& data_home);
// None for a version that is not one plain file-name component (empty, ".", "..", or with "/", "\", ":").
std::optional<std::filesystem::path> cached_package_path(const std::filesystem::path& cache_dir,
                                                         std::string_view version);

// Two-space JSON in the record's key order.
std::string serialize_cache_meta(const CacheMeta& meta);
// Every key but "etag" required with its type; anything else is unreadable.
Result<CacheMeta> parse_cache_meta(std::string_view text);
// Creates the folder ("create updater cache dir") and replaces "meta.json" whole through a fresh temporary.
Status write_cache_meta(const std::filesystem::path& cache_dir, const CacheMeta& meta);

CacheCheckResult updater_check_cache(const std::filesystem::path& cache_dir, std::string_view version,
                                     std::uint64_t expected_size, std::string_view url,
                                     const std::optional<std::string>& etag);
// {"status", "downloaded_size"} in this order.
nlohmann::ordered_json serialize_cache_check(const CacheCheckResult& result);

// The whole package file, whatever the record says; "read cached update package" over the system's reason.
Result<std::string> read_complete(const std::filesystem::path& cache_dir, std::string_view version);
// The bytes as a JSON array of numbers 0 to 255.
nlohmann::json bytes_as_json(std::string_view bytes);
// A missing folder is success; "remove updater cache dir" over the system's reason.
Status remove_updater_cache_dir(const std::filesystem::path& cache_dir);

}  // namespace tarvo::updater
