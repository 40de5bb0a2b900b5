#pragma once
// A lossless PNG optimiser over libdeflate: it reads a PNG, tries smaller colour types, bit depths,
// palettes and row filters, recompresses the image data, and keeps the smallest encoding found before its
// time limit. Variants that could not finish before the limit are not started.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace tarvo::runtime::chat {

struct PngOptimizerOptions {
  std::uint8_t preset = 2;  // 0..6; higher values act as 6
  std::chrono::milliseconds timeout{1000};
};

// The smallest PNG found, or the input itself when nothing smaller was found. Fails only when the input
// cannot be read as a PNG.
Result<std::vector<std::uint8_t>> optimize_png_bytes(std::span<const std::uint8_t> png,
                                                     const PngOptimizerOptions& options);

}  // namespace tarvo::runtime::chat
