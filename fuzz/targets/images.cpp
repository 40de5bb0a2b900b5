// The pictures other than PNG the program reads from outside: JPEG dimensions and pixels for a chat image
// (within the decode limits), the kind told by content and name (JPEG, GIF, WebP, SVG), the EXIF orientation
// of a TIFF block, and the normalisation of a shared image, which answers only a PNG or a JPEG it made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/cancel_token.h"
#include "runtime/chat/image_decode.h"
#include "runtime/chat/image_format.h"
#include "scratch_dir.h"
#include "sharing/image_normalization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::runtime::chat;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"a.jpg", "a.gif", "a.webp", "a.svg", "a"}) (void)detect_image_format(content, name);
  (void)tarvo::sharing::exif_orientation(content);
  auto dims = read_image_dimensions(content);
  // Large declared pictures cost the decoder, not the reader: decoded only when small.
  if (!dims || std::uint64_t(dims->width) * dims->height > (1u << 20)) return 0;
  if (auto picture = decode_image(content)) {
    if (picture->width != dims->width || picture->height != dims->height) std::abort();
  }
  static const tarvo::fuzz::ScratchDir scratch("fuzz-images");
  std::error_code ec;
  std::filesystem::create_directories(scratch.path(), ec);
  const auto file = scratch.path() / "shared.jpg";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(size));
  if (auto normalized = tarvo::sharing::normalize_share_image(file, "shared.jpg", 8u << 20, tarvo::CancelToken())) {
    const auto& b = normalized->bytes;
    const bool png = b.size() >= 8 && b[0] == 0x89 && b[1] == 'P';
    const bool jpeg = b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    if (!png && !jpeg) std::abort();
  }
  return 0;
}
