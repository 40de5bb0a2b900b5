#pragma once
// Markdown links to a conversation's files inside a stored message's text: moving a file rewrites the link
// targets that name it.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::server {

// Looks only at a content object with a text "text". Every Markdown link or image target that names
// `old_path` (an absolute target as it stands, a relative one against each of `link_roots`; both sides
// made canonical where they exist) becomes `new_path`. Answers whether the content changed.
bool rewrite_message_artifact_links(nlohmann::json& content, const std::filesystem::path& old_path,
                                    const std::filesystem::path& new_path,
                                    const std::vector<std::filesystem::path>& link_roots);

}  // namespace tarvo::server
