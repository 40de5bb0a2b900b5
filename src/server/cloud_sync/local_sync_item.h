#pragma once
// The small rules the steps of the local items pass share: the key filter, the state key, the sanitising
// of names, the store configuration lookup, the clock, the relations marker of a conversation and the copy
// label (the item record itself is local_scan.h's).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/local_scan.h"

namespace tarvo::server::cloud_sync {

struct RemoteItem;

using ArtifactPayload = LocalArtifactPayload;

// The state keys an item must be one of to be reported; none reports everything.
using KeyFilter = std::optional<std::set<std::string>>;

inline constexpr std::size_t kMaxDisplayNameChars = 255;

// category + "\n" + logical key.
std::string state_key(std::string_view category, std::string_view logical_key);
bool key_filter_allows(const KeyFilter& filter, std::string_view category, std::string_view logical_key);

// The first `limit` characters with NUL, "/" and "\" turned into "_".
std::string sanitize_name_segment(std::string_view text, std::size_t limit);
// A path's text with bytes that are not UTF-8 as U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);
// The relative path with "/" separators, read lossily.
std::string slash_path_text(const std::filesystem::path& relative);

// The text under `key` in the store configuration (config.json of the store root, with its backup).
Result<std::optional<std::string>> default_folder_value(const std::filesystem::path& store_root,
                                                        std::string_view key);
// Milliseconds since the Unix epoch, 0 for a clock set before it.
std::int64_t now_unix_millis();
// <store root>/conversations/<id>/.cloud-artifact-relations-v1
std::filesystem::path artifact_relations_marker_path(const std::filesystem::path& store_root,
                                                     std::string_view conversation_id);

// "恢复副本" for a restore copy, else "保留副本"; the labelled name is name + "（" + label + "）".
std::string_view copy_label(const RemoteItem& item);
std::string labelled_copy_name(std::string_view name, const RemoteItem& item);

// The part of `path` below `base`, component by component with "/" and "\" both separating and letter case
// counting; none when `path` does not begin with every component of `base`.
std::optional<std::string_view> relative_path_under(std::string_view path, std::string base);

// The text member `name` of an object value; null for anything else.
const std::string* json_text_member(const nlohmann::json& value, const char* name);

}  // namespace tarvo::server::cloud_sync
