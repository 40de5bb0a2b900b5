#pragma once
// Scaling a chat picture down: the target size for a longer side of at most 1600 pixels, and a separable
// Lanczos resampler with three lobes (one pass per axis, weights computed once per output column and row).
#include <cstdint>

#include "runtime/chat/image_compression.h"
#include "runtime/chat/image_decode.h"

namespace tarvo::runtime::chat {

inline constexpr std::uint32_t kChatImageMaxSide = 1600;

// Above `max_side` on the longer side: round(max_side / L * side) in double precision (halves away from
// zero), each at least 1, then fitted inside that box with the aspect ratio kept. Otherwise unchanged.
ImageDimensions chat_image_target_size(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t max_side = kChatImageMaxSide);

// The picture resampled to `width` × `height` (each at least 1), in its own pixel layout.
DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace tarvo::runtime::chat
