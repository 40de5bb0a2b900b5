#pragma once
// The records the cloud describes items and finished uploads with: read leniently (keys in any order,
// unknown keys dropped, null only for the optional texts), never written back whole. Besides an object,
// each is also read from an array of its values in field order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::server::cloud_sync {

struct RemoteItem {
  std::string id;
  std::string category;
  std::string logical_key;
  std::string display_name;
  std::string revision;
  std::string content_sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> original_logical_key;
  std::optional<std::string> parent_category;
  std::optional<std::string> parent_logical_key;
  std::optional<std::string> legacy_content_sha256;
  std::vector<std::string> legacy_memory_buckets;
  std::optional<std::string> source_message_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> origin_type;
  std::vector<std::string> contributing_device_ids;
  bool has_conflict = false;
  bool is_conflict_copy = false;
  std::string copy_kind;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
               "RemoteItem", field("id", &RemoteItem::id), field("category", &RemoteItem::category),
               field("logicalKey", &RemoteItem::logical_key), field("displayName", &RemoteItem::display_name),
               field("revision", &RemoteItem::revision), field("contentSha256", &RemoteItem::content_sha256),
               field("sizeBytes", &RemoteItem::size_bytes),
               field("originalLogicalKey", &RemoteItem::original_logical_key).or_default(),
               field("parentCategory", &RemoteItem::parent_category).or_default(),
               field("parentLogicalKey", &RemoteItem::parent_logical_key).or_default(),
               field("legacyContentSha256", &RemoteItem::legacy_content_sha256).or_default(),
               field("legacyMemoryBuckets", &RemoteItem::legacy_memory_buckets).or_default(),
               field("sourceMessageId", &RemoteItem::source_message_id).or_default(),
               field("artifactId", &RemoteItem::artifact_id).or_default(),
               field("originType", &RemoteItem::origin_type).or_default(),
               field("contributingDeviceIds", &RemoteItem::contributing_device_ids).or_default(),
               field("hasConflict", &RemoteItem::has_conflict).or_default(),
               field("isConflictCopy", &RemoteItem::is_conflict_copy).or_default(),
               field("copyKind", &RemoteItem::copy_kind).or_default())
        .accept_array();
  }
};

struct UploadResponse {
  RemoteItem item;
  bool conflict_preserved = false;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("UploadResponse", field("item", &UploadResponse::item),
                         field("conflictPreserved", &UploadResponse::conflict_preserved))
        .accept_array();
  }
};

Result<RemoteItem> remote_item_from_json(const nlohmann::json& value);
Result<UploadResponse> upload_response_from_json(const nlohmann::json& value);
// An array of item records; its first record that does not read fails the whole list.
Result<std::vector<RemoteItem>> remote_items_from_json(const nlohmann::json& value);

// The item key of the sync state: category, a line feed, logical key.
std::string item_key(const RemoteItem& item);
// `copyKind` when not empty, else "conflict" for a conflict copy, else "".
std::string effective_copy_kind(const RemoteItem& item);
// True when the effective copy kind is "restore" or "conflict".
bool is_conflict_or_restore_copy(const RemoteItem& item);
// The item's relations as one text (seven parts split by U+0000, the sorted distinct buckets joined by
// U+001F); none when it has no relation at all. Device ids take no part.
std::optional<std::string> relationship_fingerprint(const RemoteItem& item);

}  // namespace tarvo::server::cloud_sync
