#pragma once
// Stored messages for the share tests: an id, a role and a content, created at "t-<id>"; file entries.
#include <string>

#include <nlohmann/json.hpp>

#include "storage/file_store/file_records.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

inline storage::file_store::StoredMessage msg(std::string id, std::string role,
                                              nlohmann::json content = "x") {
  storage::file_store::StoredMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.created_at = "t-" + m.id;
  return m;
}

// A file entry of the conversation's index, of type "file", recorded at a fixed time.
inline storage::file_store::FileEntry file_entry(std::string id, std::string source, std::string name,
                                                 std::string stored) {
  storage::file_store::FileEntry e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.file_name = std::move(name);
  e.stored_path = std::move(stored);
  e.file_type = "file";
  e.created_at = "2026-01-01T00:00:00Z";
  e.uploaded_at = e.created_at;
  return e;
}

}  // namespace tarvo::sharing
