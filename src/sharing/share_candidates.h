#pragma once
// The files a share could attach: one conversation file entry turned into a candidate (resolved only
// inside the folders a share may read, measured, checked, given a stable id), the local file a link
// target names, and the order of candidate lists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sharing/share_file_checks.h"

namespace tarvo::sharing {

// The folders of a conversation that a share reads from.
struct ResolvedConversationWorkspace {
  std::filesystem::path data_home;
  std::filesystem::path default_folder;
  std::filesystem::path workspace_root;
  std::filesystem::path effective_workspace;
  std::string source;  // "defaultFolder", "authorizedWorkspace" or "workspacePath"
};

// The effective workspace is the authorised one when given, else the workspace root; either is replaced by
// the default folder when it lies inside the data home but not inside the default folder.
ResolvedConversationWorkspace resolve_conversation_workspace_path(
    const std::filesystem::path& data_home, const std::filesystem::path& default_folder,
    const std::filesystem::path& workspace_root, const std::optional<std::filesystem::path>& authorized);

struct ShareFileCandidate {
  std::string candidate_id;
  std::string source;  // "generated" or "upload"
  std::string file_name;
  std::string file_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> message_id;
  bool selected_by_default = false;
  bool selectable = false;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> normalized_file_name;
  // Travel to the packaging, never to the draft.
  std::string entry_id;
  std::vector<std::string> message_ids;
  std::optional<std::filesystem::path> local_path;
  std::optional<ShareNormalizationPlan> plan;
};

std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& path);
// Component-wise containment, each side canonicalised when it can be.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// Inside the conversation folder, the effective workspace, the workspace root or the default folder, and
// never elsewhere in the data home.
bool is_share_path_allowed(const ResolvedConversationWorkspace& workspace, const std::filesystem::path& path,
                           const std::filesystem::path& conversation_folder,
                           const std::filesystem::path& effective_workspace);
// The canonical regular file inside one of the (canonical) roots that a link target names.
std::optional<std::filesystem::path> resolve_artifact_link_file(
    std::string_view target, const std::vector<std::filesystem::path>& roots);

ShareFileCandidate build_share_file_candidate(const nlohmann::json& entry, std::string_view source,
                                              bool eligible_by_default,
                                              const std::filesystem::path& conversation_folder,
                                              const std::filesystem::path& effective_workspace,
                                              const ResolvedConversationWorkspace& workspace);

// "file:" + source + ":" + id + ":" + SHA-256 over length-prefixed (u64 little-endian) fields.
std::string share_candidate_id(std::string_view source, std::string_view entry_id, std::string_view scope,
                               std::string_view stored_path, const std::optional<std::string>& location);

// Default-selected first, then file names by bytes.
bool compare_share_candidates(const ShareFileCandidate& a, const ShareFileCandidate& b);

}  // namespace tarvo::sharing
