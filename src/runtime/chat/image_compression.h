#pragma once
// Encoders and accounting for images a user attaches to a chat: a JPEG re-encode at a given quality, a
// PNG re-encode followed by the lossless optimiser, and the per-format count of failed attempts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::runtime::chat {

// Eight bits per sample, rows top to bottom without padding.
enum class PixelLayout : std::uint8_t { Gray, GrayAlpha, Rgb, Rgba };

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
};

std::size_t channel_count(PixelLayout layout);

// Baseline JPEG of the image as 8-bit RGB (alpha dropped) at `quality` (clamped to 1..100), with the
// standard tables scaled by quality and no EXIF or ICC block. Each side must be 1..65535 pixels.
Result<std::vector<std::uint8_t>> encode_jpeg_image(const DecodedImage& image, std::uint8_t quality);

// The image as 8-bit RGBA PNG, then optimised losslessly with `preset` (0..6, more acts as 6) for at most
// `timeout_ms` of trials. Never larger than that first encoding, which comes back byte for byte when the
// optimiser cannot improve on it.
Result<std::vector<std::uint8_t>> optimize_png_image(const DecodedImage& image, std::uint64_t timeout_ms,
                                                     std::uint8_t preset);

// The first step of optimize_png_image alone: the libpng encoding of the image as 8-bit RGBA.
Result<std::vector<std::uint8_t>> encode_rgba_png(const DecodedImage& image);

enum class ImageFormat : std::uint8_t { Png, Jpeg };
std::string_view image_format_name(ImageFormat format);  // "png", "jpeg"

// Logs the attempt at debug level and counts the failure reasons "compression_failed", "encode_failed",
// "decode_failed" and "candidate_decode_failed" per format; the fifth in a row is warned about once.
void record_image_compression_outcome(ImageFormat format, bool compressed, std::uint64_t original_size,
                                      std::uint64_t final_size, std::string_view reason);

// What a success does to the count: the format starts again from none.
void clear_image_compression_failures(ImageFormat format);
// Failures counted for the format since its last success.
std::uint32_t image_compression_failure_count(ImageFormat format);

}  // namespace tarvo::runtime::chat
