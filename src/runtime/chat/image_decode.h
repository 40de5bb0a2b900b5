#pragma once
// Reading PNG and JPEG pictures a user attaches: the dimensions alone (from the header, nothing decoded),
// and the whole picture as 8-bit pixels. The format is told by the content's signature.
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "runtime/chat/image_compression.h"

namespace tarvo::runtime::chat {

// What decoding may allocate for the pixels.
inline constexpr std::uint64_t kImageDecodeAllocationLimit = 536'870'912;

struct ImageDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Result<ImageDimensions> read_image_dimensions(std::string_view content);

// PNG as RGBA, JPEG as RGB. Refused before decoding when the pixels would need more than the allocation
// limit.
Result<DecodedImage> decode_image(std::string_view content);

}  // namespace tarvo::runtime::chat
