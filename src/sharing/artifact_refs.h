#pragma once
// Artifact images of stored messages and the portable form of a message list: generated files shown as
// "![artifact](...)" point at local paths on this machine and at "tarvo-artifact://<id>" links anywhere
// else, and nothing that names a local path leaves the machine.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/markdown_links.h"

namespace tarvo::storage::file_store {
struct StoredMessage;
}

namespace tarvo::sharing {

inline constexpr std::string_view kArtifactLinkScheme = "tarvo-artifact://";

// "tarvo-artifact://" and the id with every byte but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string artifact_link_target(std::string_view artifact_id);
// The id a trimmed "tarvo-artifact://..." text links to; none when empty or not UTF-8 once decoded.
std::optional<std::string> parse_artifact_link(std::string_view text);

// The comparable form of a local file reference: cleaned, "\" as "/", leading "./" dropped.
std::optional<std::string> normalize_local_file_ref(std::string_view target);

// The one "generatedFiles" element the target designates: by artifact id for a link, else by stored path
// (equal or either a suffix of the other), else by file name; two matches in the deciding stage give none.
const nlohmann::json* find_generated_file_entry(std::string_view target,
                                                const std::vector<nlohmann::json>& entries);

// Whether a string is a local absolute path: Windows forms (drive, UNC, device), "~/", and on this
// platform a POSIX absolute path as well.
bool is_local_absolute_path(std::string_view value);

// The portable form, in place: metadata dropped, artifact images rewritten to their links, the
// generated files' location keys and every local-path member of content, tool calls and compact
// metadata removed.
void rewrite_generated_file_refs(std::vector<storage::file_store::StoredMessage>& messages);

}  // namespace tarvo::sharing
