#pragma once
// The per-user preview cache: one folder per content key under "file-preview", each holding the
// previewable file ("preview.pdf" or "preview.xlsx") and, for converted documents, the converter's
// warnings. Entries are filled through a temporary file and a rename, so readers never see a partial
// file; the whole cache is kept within a size budget, oldest entries first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::documents {

class PreviewCapabilityRegistry;

inline constexpr std::uint64_t kPreviewCacheBudget = 536870912;
inline constexpr std::size_t kPreviewHashChunk = 65536;
// Mixed into every key after the tag: caches are not shared between systems.
inline constexpr std::string_view kPreviewCachePlatform = "linux";
inline constexpr std::string_view kPreviewCacheFolder = "file-preview";
inline constexpr std::string_view kPreviewMetadataFile = "preview-metadata.json";
inline constexpr std::string_view kPdfCopyTag = "original-pdf-v1";
inline constexpr std::string_view kSpreadsheetCopyTag = "xlsx-native-preview-v5";

// SHA-256 of tag, platform word and the file's content, as 64 lower-case hex digits. Errors:
// "Cannot read file: " / "Cannot hash file: " + cause.
Result<std::string> preview_cache_key(const std::filesystem::path& source, std::string_view tag);

// The key of a converted Office entry: converter name, "-", its version, then the layout revision.
std::string office_preview_tag(std::string_view converter_name, std::string_view converter_version);

// The cached copy of `source` (reused when already there, else copied in), then the cache pruned with
// this entry protected. Errors: the key's, "Cannot create preview cache: ", "Cannot cache <label>
// preview: ", "Cannot finalize <label> preview: " + cause.
Result<std::filesystem::path> cache_preview_copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& cache_root,
                                                 std::string_view tag, std::string_view entry_file,
                                                 std::string_view kind_label);

// Removes the oldest entries while the cache holds more than `budget` bytes; `protected_entry` stays.
// Never fails: whatever cannot be read or removed is skipped.
void prune_preview_cache(const std::filesystem::path& cache_folder,
                         const std::filesystem::path& protected_entry,
                         std::uint64_t budget = kPreviewCacheBudget);

// Whether `path` is a regular file itself (a link or a folder is not).
bool is_regular_entry_file(const std::filesystem::path& path);

// The strings of a JSON array of strings only; none for anything else.
std::optional<std::vector<std::string>> json_string_list(const nlohmann::json& value);

// The converter's warnings stored beside a converted entry; anything missing or malformed reads as none.
std::vector<std::string> read_cached_preview_warnings(const std::filesystem::path& entry);

// Stores the warnings as compact {"warnings":[...]} through a temporary file and a rename.
Status write_preview_metadata(const std::filesystem::path& entry, const std::vector<std::string>& warnings);

// Publishes one cached file under a new capability: "/api/v1/previews/<id>/<encoded name>".
Result<std::string> preview_resource_url(PreviewCapabilityRegistry& registry,
                                         const std::filesystem::path& file);

}  // namespace tarvo::documents
