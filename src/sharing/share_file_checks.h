#pragma once
// What may leave the machine in a public share: safe names on the type allowlist whose first bytes carry
// their extension's signature, the reason texts shown for files that may not, the plan that converts a
// mislabelled generated PNG or JPEG instead of refusing it, and the image limits the conversion shares.
// Everything here is synchronous and touches only the file it is given.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::sharing {

inline constexpr const char* kShareCancelled = "conversation_share_cancelled";
inline constexpr std::uint64_t kShareImageFileLimit = 104857600;  // 100 MiB
inline constexpr std::uint64_t kShareImagePixelLimit = 64000000;
inline constexpr std::uint64_t kShareImageMemoryLimit = 134217728;  // 128 MiB

// "conversation_share_cancelled" once the token is set.
Status check_share_cancelled(const CancelToken& cancel);

// "unsupportedName" or "unsupportedType", or none when the name and type may be shared.
std::optional<std::string> check_share_file_name(std::string_view file_name, std::string_view file_type);

// Whether the first bytes (one read of at most 512) carry the signature of the name's extension; true
// without opening the file for extensions that have none. Fails when the file cannot be opened or read.
Result<bool> file_content_matches_extension(const std::filesystem::path& path, std::string_view file_name);

struct ShareNormalizationPlan {
  std::string normalized_file_name;
  std::string format;  // "png" or "jpeg"
  bool operator==(const ShareNormalizationPlan&) const = default;
};

struct ShareContentPlan {
  std::optional<std::string> reason;
  std::optional<ShareNormalizationPlan> plan;
};

// The content test, and for a mislabelled "generated" image a conversion plan within the image limits.
ShareContentPlan plan_share_file_content(const std::filesystem::path& path, std::string_view file_name,
                                         std::string_view source);

// The Chinese text of a reason code; none stays none.
std::optional<std::string> share_unavailable_reason_message(const std::optional<std::string>& code);

enum class ShareImageKind { Png, Jpeg, Other };

// The image format its first bytes show, or none.
std::optional<std::string> detect_image_format(std::string_view head);
Result<ShareImageKind> image_format_kind(const std::optional<std::string>& format);
Status check_image_pixels(std::uint64_t width, std::uint64_t height);
Status check_image_buffer(std::uint64_t width, std::uint64_t height, ShareImageKind kind);
// The name's stem with the new extension: chart.png + "jpg" -> chart.jpg.
Result<std::string> normalized_image_file_name(std::string_view file_name, std::string_view extension);
Error image_error_context(const Error& cause, std::string message);

}  // namespace tarvo::sharing
