#pragma once
// What the local side hands the sync cycle: one local item per thing that may be uploaded, and the scan
// of one cycle (the items, the keys left out and why, and the decisions on legacy memory items).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::server::cloud_sync {

// Ties a generated conversation file to its conversation and message.
struct LocalArtifactPayload {
  std::string parent_logical_key;  // the conversation id
  std::string artifact_id;         // the file entry id
  std::string origin_type;         // "tool_generated" or "legacy_recovered"
  std::optional<std::string> source_message_id;
  std::optional<std::filesystem::path> artifact_path;
};

struct LocalSyncItem {
  std::string category;
  std::string logical_key;
  std::string display_name;  // at most 255 characters
  std::string content;       // upload bytes of a structured item; empty for a file-backed one
  std::string content_sha256;
  std::optional<std::filesystem::path> local_path;
  std::optional<LocalArtifactPayload> artifact;
  std::optional<std::string> original_logical_key;
  std::optional<std::string> legacy_memory_bucket;
  std::optional<std::string> legacy_content_sha256;
  std::uint64_t size_bytes = 0;
  // Where the item came from locally (memory entries: "project-v2/<project>/<file name>").
  std::string source_key;
};

// category + "\n" + logical key.
inline std::string local_item_key(const LocalSyncItem& item) {
  return item.category + "\n" + item.logical_key;
}

// Keys longer than this many bytes are replaced by their hash form.
inline constexpr std::size_t kLogicalKeyLimit = 191;
// The text itself when at most 191 bytes long, else "path-sha256:" + its SHA-256 in lower-case hex.
std::string shorten_with_hash(std::string_view text);

// What a legacy memory item of the cloud turns into.
struct LegacyMemoryReplace {
  std::vector<std::string> keys;  // item keys of the current form, sorted, distinct
  std::optional<std::string> content_hash;
  bool is_index = false;
};
struct LegacyMemoryHeldBack {};
struct LegacyMemoryNoTarget {};
using LegacyMemoryMigration = std::variant<LegacyMemoryReplace, LegacyMemoryHeldBack, LegacyMemoryNoTarget>;

struct LocalScan {
  std::vector<LocalSyncItem> items;
  std::set<std::string> skipped_keys;
  std::set<std::string> excluded_keys;
  std::set<std::string> held_keys;
  std::map<std::string, LegacyMemoryMigration> legacy_migrations;  // legacy item key -> decision
};

}  // namespace tarvo::server::cloud_sync
