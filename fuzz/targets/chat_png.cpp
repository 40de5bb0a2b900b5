// The chat-image PNG optimiser on any bytes, with a short time limit. Properties: it never answers more
// bytes than it was given, and whatever it answers instead of its input shows exactly the input's pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <png.h>

#include "runtime/chat/png_optimizer.h"

namespace {

std::optional<std::vector<std::uint8_t>> rgba_of(const std::vector<std::uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  if (std::size_t(image.width) * image.height > (1u << 20)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  // Keep huge declared images out: their decoding is the library's cost, not the optimiser's.
  if (size >= 24 && (data[16] | data[17] | data[18] | data[20] | data[21] | data[22]) != 0) return 0;
  tarvo::runtime::chat::PngOptimizerOptions options;
  options.timeout = std::chrono::milliseconds(50);
  auto out = tarvo::runtime::chat::optimize_png_bytes(std::span<const std::uint8_t>(input), options);
  if (!out) return 0;
  if (out->size() > input.size()) std::abort();
  if (*out != input) {
    auto before = rgba_of(input);
    auto after = rgba_of(*out);
    if (!before || !after || *before != *after) std::abort();
  }
  return 0;
}
