#pragma once
// A conversation's file_index.json beyond its records: the new generated file as its producers describe
// it, the comparison of stored paths that decides whether a file moved, and the one place that turns an
// entry into the file it names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/file_store/file_records.h"

namespace tarvo::storage::file_store {

// What a producer knows of a new generated file. The store adds source, time and scope.
struct NewGeneratedFile {
  std::string file_id;
  std::string conversation_id;
  std::optional<std::string> message_id;
  std::string file_name;
  std::string stored_path;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::string category;
  std::optional<std::string> description;
  std::uint32_t version = 1;
  bool is_latest = true;
  std::optional<std::string> superseded_by;
  std::optional<std::int32_t> created_by_step;
  std::optional<std::string> expires_at;
};

// The new path when one is given and it names another place than the old one, compared without touching
// the disk: "/" and "\" both separate, empty components and inner "." do not count, ".." is an ordinary
// component, a drive letter compares without case and everything else with case.
std::optional<std::string> changed_path(std::optional<std::string_view> new_path, std::string_view old_path);

// The file an entry names. Its stored path must be relative, without "..", a drive or a root: scope
// "conversation" joins it to the conversation folder, scope "workspace" to the storage root's path. Any
// other scope, a workspace entry without root, or a stored path that could leave its folder is an error.
Result<std::filesystem::path> resolve_file_entry_path(const std::filesystem::path& root,
                                                      std::string_view conversation_id,
                                                      const FileEntry& entry);

}  // namespace tarvo::storage::file_store
