/*
 * Decodes cloud item JSON into typed records and derives the values used to compare them: a lookup
 * key, the kind of copy, and a fingerprint of an item's relations. The derived values depend on
 * the item's fields alone.
 */
#include "server/cloud_sync/remote_item.h"

#include <algorithm>

#include "common/json_record.h"

namespace tarvo::server::cloud_sync {

Result<RemoteItem> remote_item_from_json(const nlohmann::json& value) { return decode<RemoteItem>(value); }

Result<UploadResponse> upload_response_from_json(const nlohmann::json& value) {
  return decode<UploadResponse>(value);
}

Result<std::vector<RemoteItem>> remote_items_from_json(const nlohmann::json& value) {
  return decode<std::vector<RemoteItem>>(value);
}

// The category is part of the key, so equal logical keys in two categories stay apart.
std::string item_key(const RemoteItem& item) { return item.category + "\n" + item.logical_key; }

std::string effective_copy_kind(const RemoteItem& item) {
  // An explicit kind outranks the flag: "restore" with is_conflict_copy set gives "restore".
  if (!item.copy_kind.empty()) return item.copy_kind;
  return item.is_conflict_copy ? "conflict" : "";
}

bool is_conflict_or_restore_copy(const RemoteItem& item) {
  const std::string kind = effective_copy_kind(item);
  return kind == "restore" || kind == "conflict";
}

std::optional<std::string> relationship_fingerprint(const RemoteItem& item) {
  const std::optional<std::string>* parts[] = {&item.parent_category,   &item.parent_logical_key,
                                               &item.source_message_id, &item.artifact_id,
                                               &item.origin_type,       &item.legacy_content_sha256};
  // A field that is present but empty still makes the item related, so the result is a string of
  // separators and not nullopt.
  const bool related =
      item.legacy_memory_buckets.size() > 0 ||
      std::any_of(std::begin(parts), std::end(parts), [](const auto* p) { return p->has_value(); });
  if (!related) return std::nullopt;
  std::string out;
  for (const auto* part : parts) {
    out += part->value_or("");
    // Every part ends in a NUL, even an unset one, which keeps values in their positions: with
    // only artifact_id "a7" the result is three NULs, "a7", three NULs.
    out.push_back('\0');
  }
  // Sorted and deduplicated in a copy, so order and repeats do not alter the fingerprint: b, a, b
  // gives a and b joined by 0x1f.
  std::vector<std::string> buckets = item.legacy_memory_buckets;
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i > 0) out.push_back('\x1f');
    out += buckets[i];
  }
  return out;
}

}  // namespace tarvo::server::cloud_sync
