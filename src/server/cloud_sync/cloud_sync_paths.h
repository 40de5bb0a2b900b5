#pragma once
// Paths of synchronised cloud items: record ids usable as file names and the execution-mode marker files
// of an account's items (safe relative names from outside are common/path_text.h's normalize_relative_path).
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

// "云端记录 ID 不安全" for ids that are empty, longer than 128 bytes, "." or "..", or hold "/" or "\\".
Status validate_cloud_record_id(std::string_view id);

// <user root>/cloud-storage/<folder>/<resource type>/<sha256 hex of id><extension>
std::filesystem::path execution_conflicts_dir(const std::filesystem::path& user_root,
                                              std::string_view resource_type, std::string_view resource_id);
std::filesystem::path managed_execution_marker_path(const std::filesystem::path& user_root,
                                                    std::string_view resource_type,
                                                    std::string_view resource_id);
std::filesystem::path local_execution_marker_path(const std::filesystem::path& user_root,
                                                  std::string_view resource_type,
                                                  std::string_view resource_id);

// The conflict marker of a resource: the same file as execution_conflicts_dir names.
std::filesystem::path execution_conflict_marker_path(const std::filesystem::path& user_root,
                                                     std::string_view resource_type,
                                                     std::string_view resource_id);
// Marks a record of a kind with execution markers (an employee or a schedule) as applied by the cloud sync
// (the file holds its id); any other category is left alone.
Status write_managed_execution_marker(const std::filesystem::path& user_root, std::string_view category,
                                      std::string_view logical_key);
// On: writes the marker holding the id (a conflict copy stays paused); off: removes it (missing is fine).
Status set_execution_conflict_marker(const std::filesystem::path& user_root, std::string_view resource_type,
                                     std::string_view resource_id, bool on);

// Success when the file was deleted or did not exist.
Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace tarvo::server::cloud_sync
