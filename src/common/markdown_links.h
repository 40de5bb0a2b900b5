#pragma once
// The one walk over a Markdown text's links and images (CommonMark, no extensions, so code spans and
// code blocks hold none), the artifact images it finds, and the target forms every caller shares: the
// escaping of a target written back into Markdown and the local path a target names.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One inline link or image of a text: its destination as written (without enclosing angle brackets) and
// as the parser decoded it (escapes and entities resolved), its description's text, the byte ranges
// [begin, end) of the whole construct and of the destination, and whether the destination stood in "<" ">".
struct MarkdownLinkTarget {
  std::string destination;
  std::string decoded_destination;
  std::string description;
  std::size_t link_begin = 0;
  std::size_t link_end = 0;
  std::size_t destination_begin = 0;
  std::size_t destination_end = 0;
  bool angle_brackets = false;
  bool image = false;
};

// Every inline link and image, ordered by where the whole construct starts (an image inside a link comes
// after the link).
// Reference-style links and images give none: their destination is not in their own text.
std::vector<MarkdownLinkTarget> walk_markdown_links(std::string_view text);

// One Markdown image whose description is exactly "artifact", with a non-empty destination: the target
// (a drive or UNC path as written, so its backslashes survive; else the decoded destination) and ranges.
struct ArtifactImageRef {
  std::string target;
  std::size_t image_start = 0;
  std::size_t image_end = 0;
  std::size_t target_start = 0;
  std::size_t target_end = 0;
  bool angle_bracketed = false;
};

// The artifact images of a text, in the order they close.
std::vector<ArtifactImageRef> extract_markdown_link_targets(std::string_view text);

// "<" -> %3C, ">" -> %3E, CR -> %0D, LF -> %0A; nothing else changes.
std::string encode_artifact_link_target(std::string_view text);

// Whether `path` begins with every component of `base` (a trailing "/" of the base ignored).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

// The canonical absolute form (the path must exist), else the path as given.
std::filesystem::path canonicalize_or_unchanged(const std::filesystem::path& path);
// The canonical path, or none when it cannot be resolved (a missing file among them).
std::optional<std::filesystem::path> canonical_path_or_none(const std::filesystem::path& path);

// The local path a link target names: trimmed of white space, then of surrounding quotes and angle
// brackets, percent-decoded (encoded reserved characters stay encoded), "\_" read as "_"; none for a URL
// ("://"), text with CR, LF or NUL, or text that is not UTF-8 once decoded.
std::optional<std::string> clean_link_target(std::string_view target);

}  // namespace tarvo
