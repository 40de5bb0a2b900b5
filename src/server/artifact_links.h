#pragma once
// Markdown links to a conversation's files inside a stored message's text and generatedFiles list: one
// walk over a text's links and images, the test whether a link names a file, the destinations of chosen
// links replaced, and the two changes that follow a file: its links moved to a new path, or every reference
// to a deleted artifact removed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/markdown_links.h"
#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server {

// Whether the link target names `file` (already canonical): an absolute target canonicalised; a relative
// one joined with each base in order, the first that exists inside its base; else the relative path itself,
// which matches by its trailing components (never with a "..", a root or a prefix).
bool is_link_to_file(std::string_view target, const std::filesystem::path& file,
                     const std::vector<std::filesystem::path>& bases);

// The text with the destination of every link that `chosen` picks replaced by `encoded` (inside the link's
// own angle brackets, or new ones); none when it picks none. A link starting inside a destination already
// replaced is passed over.
template <class Chosen>
std::optional<std::string> replace_link_destinations(const std::string& text, const std::string& encoded,
                                                     Chosen chosen) {
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (const auto& link : walk_markdown_links(text)) {
    if (link.destination_begin < copied) continue;
    if (!chosen(link)) continue;
    out.append(text, copied, link.destination_begin - copied);
    out += link.angle_brackets ? encoded : "<" + encoded + ">";
    copied = link.destination_end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text, copied, std::string::npos);
  return out;
}

// Looks only at a content object with a text "text". Every link or image whose target names `old_path`
// gets `new_path` (encoded, in angle brackets). Answers whether the content changed.
bool rewrite_message_artifact_links(nlohmann::json& content, const std::filesystem::path& old_path,
                                    const std::filesystem::path& new_path,
                                    const std::vector<std::filesystem::path>& link_roots);

// Drops the artifact's generatedFiles items and, when it has a local path, the whole links to it from every
// message of the conversation, then its "generated" entries of the file index (under the writer lock). The
// first store error ends it; messages changed before stay changed.
Status remove_conversation_artifact_refs(storage::file_store::FileStore& store,
                                         const std::filesystem::path& root_folder,
                                         std::string_view conversation_id, std::string_view artifact_id,
                                         std::optional<std::filesystem::path> artifact_path);

}  // namespace tarvo::server
