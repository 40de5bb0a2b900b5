#pragma once
// What kind of picture a file holds, from its bytes first and its declared type or name after.
#include <optional>
#include <string_view>

namespace tarvo::runtime::chat {

enum class DetectedImageFormat { Jpeg, Png, Gif, Webp, Svg, Unknown };

// The first rule that matches: the content's signature (JPEG, PNG, GIF87a/GIF89a, RIFF....WEBP); the first
// 512 bytes, lower-cased, containing "<svg" or starting with "<?xml" after white space with more than four
// bytes left; the MIME type, trimmed and lower-cased; the file name's extension in lower case; else unknown.
DetectedImageFormat detect_image_format(std::string_view content, std::string_view file_name,
                                        std::optional<std::string_view> mime_type = std::nullopt);

// "image/jpeg", "image/png", "image/gif", "image/webp", "image/svg+xml"; none for unknown.
std::optional<std::string_view> image_format_mime_type(DetectedImageFormat format);

}  // namespace tarvo::runtime::chat
