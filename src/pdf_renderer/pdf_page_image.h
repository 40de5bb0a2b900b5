#pragma once
// One PDF page drawn into an exact pixel size and encoded as PNG.
#include <cstdint>
#include <vector>

#include "common/result.h"

namespace poppler {
class page;
}

namespace tarvo::pdf_renderer {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> pixels;  // rows top to bottom, 3 bytes per pixel (R, G, B)
};

// Draws the page (its own rotation applied) at `scale` pixels per point on white paper, cropped or padded
// to exactly width x height pixels.
Result<RgbImage> render_pdf_page(const poppler::page& page, float scale, std::uint32_t width,
                                 std::uint32_t height);

// 8-bit RGB PNG without interlacing.
Result<std::vector<unsigned char>> encode_png(const RgbImage& image);

}  // namespace tarvo::pdf_renderer
