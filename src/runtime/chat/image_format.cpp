#include "runtime/chat/image_format.h"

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
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
    return DetectedImageFormat::Webp;
  return std::nullopt;
}

bool looks_like_svg(std::string_view content) {
  const std::string head = unicode::ascii_lower(unicode::to_valid_utf8_lossy(content.substr(0, 512)));
  if (head.find("<svg") != std::string::npos) return true;
  std::size_t start = 0;
  while (start < head.size() && is_ascii_space(head[start])) ++start;
  const std::string_view rest = std::string_view(head).substr(start);
  return rest.size() > 4 && rest.starts_with("<?xml");
}

std::optional<DetectedImageFormat> by_mime(std::string_view mime) {
  const std::string type = unicode::ascii_lower(unicode::trim(mime));
  if (type == "image/jpeg" || type == "image/jpg") return DetectedImageFormat::Jpeg;
  if (type == "image/png") return DetectedImageFormat::Png;
  if (type == "image/gif") return DetectedImageFormat::Gif;
  if (type == "image/webp") return DetectedImageFormat::Webp;
  if (type == "image/svg+xml") return DetectedImageFormat::Svg;
  return std::nullopt;
}

std::optional<DetectedImageFormat> by_extension(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = unicode::ascii_lower(name.substr(dot + 1));
  if (extension == "jpeg" || extension == "jpg") return DetectedImageFormat::Jpeg;
  if (extension == "png") return DetectedImageFormat::Png;
  if (extension == "gif") return DetectedImageFormat::Gif;
  if (extension == "webp") return DetectedImageFormat::Webp;
  if (extension == "svg") return DetectedImageFormat::Svg;
  return std::nullopt;
}

}  // namespace

DetectedImageFormat detect_image_format(std::string_view content, std::string_view file_name,
                                        std::optional<std::string_view> mime_type) {
  if (auto format = by_signature(content)) return *format;
  if (looks_like_svg(content)) return DetectedImageFormat::Svg;
  if (mime_type)
    if (auto format = by_mime(*mime_type)) return *format;
  if (auto format = by_extension(file_name)) return *format;
  return DetectedImageFormat::Unknown;
}

std::optional<std::string_view> image_format_mime_type(DetectedImageFormat format) {
  switch (format) {
    case DetectedImageFormat::Jpeg:
      return "image/jpeg";
    case DetectedImageFormat::Png:
      return "image/png";
    case DetectedImageFormat::Gif:
      return "image/gif";
    case DetectedImageFormat::Webp:
      return "image/webp";
    case DetectedImageFormat::Svg:
      return "image/svg+xml";
    case DetectedImageFormat::Unknown:
      break;
  }
  return std::nullopt;
}

}  // namespace tarvo::runtime::chat
