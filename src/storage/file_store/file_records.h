/*
 * Ties the members of plain structs to the JSON keys of a conversation's file index through each
 * struct's json_record. A FileIndex holds the list of FileEntry records, and an entry can nest a
 * FileStorageRoot. FileStore loads the entries as a vector, edits them under its writer mutex and
 * writes the whole list back.
 */
#pragma once
// The records of a conversation's file_index.json, declared once for every reader and writer of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::storage::file_store {

// The folder a stored file lives under when its scope is "workspace".
struct FileStorageRoot {
  std::string kind;
  std::string path;
  std::optional<std::string> display_name;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("FileStorageRoot", field("kind", &FileStorageRoot::kind),
                         field("path", &FileStorageRoot::path),
                         field("displayName", &FileStorageRoot::display_name).skip_if_none());
  }
  bool operator==(const FileStorageRoot&) const = default;
};

// {kind, path, displayName when set}; a path that is not UTF-8 cannot be written.
Result<nlohmann::ordered_json> serialize_file_storage_root(const FileStorageRoot& root);

// Takes a const reference because json_record hands its address to skip_if for a bool member.
inline bool is_false(const bool& value) { return !value; }

struct FileEntry {
  // Not enforced as unique: adding a generated entry leaves those with the same id in place, and
  // the key lookup uses the first generated match.
  std::string id;
  std::string source;  // "upload" or "generated"
  std::string file_name;
  std::string stored_path;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::optional<std::string> original_name;
  std::optional<std::string> parsed_summary;
  std::optional<std::string> uploaded_at;
  std::string storage_scope = "conversation";
  // Nothing here ties this to storage_scope, so code that changes one must keep the other in
  // agreement.
  std::optional<FileStorageRoot> storage_root;
  std::optional<std::string> cloud_sync_logical_key;
  bool cloud_sync_local_override = false;
  // Once set, attach_generated_file_to_message answers false and writes nothing.
  std::optional<std::string> message_id;
  std::optional<std::string> category;
  std::optional<std::string> description;
  std::uint32_t version = 0;
  bool is_latest = true;
  std::optional<std::string> superseded_by;
  std::optional<std::int32_t> created_by_step;
  std::string created_at;
  std::optional<std::string> expires_at;

  static auto json_record() {
    using tarvo::field;
    using E = FileEntry;
    // The key strings are the stored format: a member can be renamed freely, a key cannot without
    // losing touch with existing files. An entry with cloud_sync_local_override false and no
    // message_id omits both keys, while version 0 and is_latest true have no skip rule.
    return tarvo::record(
        "FileEntry", field("id", &E::id), field("source", &E::source), field("fileName", &E::file_name),
        field("storedPath", &E::stored_path), field("fileType", &E::file_type),
        field("fileSize", &E::file_size), field("originalName", &E::original_name).skip_if_none(),
        field("parsedSummary", &E::parsed_summary).skip_if_none(),
        field("uploadedAt", &E::uploaded_at).skip_if_none(),
        field("storageScope", &E::storage_scope).or_default_on_null(),
        field("storageRoot", &E::storage_root).skip_if_none(),
        field("cloudSyncLogicalKey", &E::cloud_sync_logical_key).skip_if_none(),
        field("cloudSyncLocalOverride", &E::cloud_sync_local_override)
            .or_default_on_null()
            .skip_if(&is_false),
        field("messageId", &E::message_id).skip_if_none(), field("category", &E::category).skip_if_none(),
        field("description", &E::description).skip_if_none(),
        field("version", &E::version).or_default_on_null(),
        field("isLatest", &E::is_latest).or_default_on_null(),
        field("supersededBy", &E::superseded_by).skip_if_none(),
        field("createdByStep", &E::created_by_step).skip_if_none(), field("createdAt", &E::created_at),
        field("expiresAt", &E::expires_at).skip_if_none());
  }
  // Compares every member, so equal ids alone do not make entries equal.
  bool operator==(const FileEntry&) const = default;
};

struct FileIndex {
  // Order matters where ids repeat, since the first match wins.
  std::vector<FileEntry> files;

  static auto json_record() { return tarvo::record("FileIndex", tarvo::field("files", &FileIndex::files)); }
};

}  // namespace tarvo::storage::file_store
