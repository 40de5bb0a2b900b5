#pragma once
// Markdown links to a conversation's files inside a stored message's text and generatedFiles list: one
// walk over a text's links and images, the test whether a link names a file, and the two changes that
// follow a file: its links moved to a new path, or every reference to a deleted artifact removed.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server {

// One Markdown link or image of a text: its destination as written (without enclosing angle brackets), the
// byte ranges [begin, end) of the whole link and of the destination, and whether it stood in "<" ">".
struct MarkdownLinkTarget {
  std::string destination;
  std::size_t link_begin = 0;
  std::size_t link_end = 0;
  std::size_t destination_begin = 0;
  std::size_t destination_end = 0;
  bool angle_brackets = false;
};

// Every inline link and image, ordered by where the whole link starts (an image inside a link comes after
// the link). Backslash-escaped brackets are text.
std::vector<MarkdownLinkTarget> extract_markdown_link_targets(std::string_view text);

// "<" -> %3C, ">" -> %3E, CR -> %0D, LF -> %0A; nothing else changes.
std::string encode_artifact_link_target(std::string_view text);

// The canonical absolute form (the path must exist), else the path as given.
std::filesystem::path canonicalize_or_unchanged(const std::filesystem::path& path);

// The local path a link target names: trimmed of white space, then of surrounding quotes and angle
// brackets, percent-decoded (encoded reserved characters stay encoded), "\_" read as "_"; none for a URL
// ("://"), text with CR, LF or NUL, or text that is not UTF-8 once decoded.
std::optional<std::string> clean_link_target(std::string_view target);

// Whether the link target names `file` (already canonical): an absolute target canonicalised; a relative
// one joined with each base in order, the first that exists inside its base; else the relative path itself,
// which matches by its trailing components (never with a "..", a root or a prefix).
bool is_link_to_file(std::string_view target, const std::filesystem::path& file,
                     const std::vector<std::filesystem::path>& bases);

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
