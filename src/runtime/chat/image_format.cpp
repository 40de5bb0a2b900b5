/*
 * Works out a picture's format by trying its bytes, then the declared MIME type, then the file
 * name, and maps a format back to its MIME type. One table serves both directions, so a format
 * added there also needs an enum value and, to be known by content, a signature rule. Nothing is
 * decoded: a match says how the file presents itself, not that it is intact.
 */
#include "runtime/chat/image_format.h"

#include <array>
#include <string>

#include "common/unicode.h"

namespace tarvo::runtime::chat {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<DetectedImageFormat> by_signature(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return DetectedImageFormat::Jpeg;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return DetectedImageFormat::Png;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return DetectedImageFormat::Gif;
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. "RIFF" alone is not enough, since other
  // kinds of file, such as WAV, use the same container.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
    return DetectedImageFormat::Webp;
  return std::nullopt;
}

bool looks_like_svg(std::string_view content) {
  // The cut at 512 bytes may split a multi-byte character; the lossy conversion turns the broken
  // tail into valid text before the search.
  const std::string head = unicode::ascii_lower(unicode::to_valid_utf8_lossy(content.substr(0, 512)));
  if (head.find("<svg") != std::string::npos) return true;
  std::size_t start = 0;
  while (start < head.size() && is_ascii_space(head[start])) ++start;
  const std::string_view rest = std::string_view(head).substr(start);
  return rest.size() > 4 && rest.starts_with("<?xml");
}

// Each format's MIME type and file-name extension, with the other spelling of either that files come with.
struct FormatNames {
  DetectedImageFormat format;
  std::string_view mime;
  std::string_view extension;
  // Left empty when there is no second spelling; the lookups test for that before comparing.
  std::string_view other_mime;
  std::string_view other_extension;
};
constexpr std::array<FormatNames, 5> kFormatNames = {{
    {DetectedImageFormat::Jpeg, "image/jpeg", "jpeg", "image/jpg", "jpg"},
    {DetectedImageFormat::Png, "image/png", "png", "", ""},
    {DetectedImageFormat::Gif, "image/gif", "gif", "", ""},
    {DetectedImageFormat::Webp, "image/webp", "webp", "", ""},
    {DetectedImageFormat::Svg, "image/svg+xml", "svg", "", ""},
}};

// The whole string has to match after trimming, so "IMAGE/JPG " gives Jpeg, while "image/png; q=1"
// gives nothing.
std::optional<DetectedImageFormat> by_mime(std::string_view mime) {
  const std::string type = unicode::ascii_lower(unicode::trim(mime));
  for (const auto& names : kFormatNames)
    if (type == names.mime || (!names.other_mime.empty() && type == names.other_mime)) return names.format;
  return std::nullopt;
}

std::optional<DetectedImageFormat> by_extension(std::string_view file_name) {
  // Splitting at both separators keeps a dot in a directory name from counting: "shots.png/readme"
  // has no extension.
  const auto slash = file_name.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file rather than an extension, so ".png" gives nothing, while
  // "a.b.JPG" gives Jpeg through its last dot.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = unicode::ascii_lower(name.substr(dot + 1));
  // Without the empty test, a name ending in a dot, whose extension is empty, would match an entry
  // that has no second spelling.
  for (const auto& names : kFormatNames)
    if (extension == names.extension || (!names.other_extension.empty() && extension == names.other_extension))
      return names.format;
  return std::nullopt;
}

}  // namespace

DetectedImageFormat detect_image_format(std::string_view content, std::string_view file_name,
                                        std::optional<std::string_view> mime_type) {
  // Content outranks the labels: PNG bytes named "a.jpg" and declared image/jpeg are Png. An
  // unknown MIME type does not end the search; the file name is still tried.
  if (auto format = by_signature(content)) return *format;
  if (looks_like_svg(content)) return DetectedImageFormat::Svg;
  if (mime_type)
    if (auto format = by_mime(*mime_type)) return *format;
  if (auto format = by_extension(file_name)) return *format;
  return DetectedImageFormat::Unknown;
}

// Returns the main spelling, "image/jpeg" and not "image/jpg". The view points at a string
// literal, so it stays valid.
std::optional<std::string_view> image_format_mime_type(DetectedImageFormat format) {
  for (const auto& names : kFormatNames)
    if (names.format == format) return names.mime;
  return std::nullopt;
}

}  // namespace tarvo::runtime::chat
