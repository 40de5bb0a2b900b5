/*
 * Draws one PDF page into a packed RGB buffer and turns such a buffer into PNG bytes held in
 * memory. render_pdf_page copies poppler's 32-bit pixels into rows of exactly the requested width,
 * and encode_png hands the same layout to libpng through encode_rows. Failures on the libpng side
 * travel by longjmp back into encode_rows, which returns false with the message left in a buffer
 * owned by encode_png. Callers get a Result either way.
 */
#include "pdf_renderer/pdf_page_image.h"

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include <png.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

namespace tarvo::pdf_renderer {

Result<RgbImage> render_pdf_page(const poppler::page& page, float scale, std::uint32_t width,
                                 std::uint32_t height) {
  try {
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_paper_color(0xffffffffu);
    // A PDF point is 1/72 inch, so a scale of 1 pixel per point is 72 dpi and a scale of 2 is 144
    // dpi.
    const double dpi = 72.0 * static_cast<double>(scale);
    poppler::image drawn =
        renderer.render_page(&page, dpi, dpi, 0, 0, static_cast<int>(width), static_cast<int>(height));
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_argb32) {
      return fail("the PDF renderer produced no image");
    }

    RgbImage out;
    out.width = width;
    out.height = height;
    // White first: the renderer may hand back a pixel less than asked when the page edge rounds down.
    out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0xff);
    // Taking the smaller extent keeps the copy inside both buffers: a larger drawing is cropped, a
    // smaller one leaves the white fill at the right and bottom.
    const std::uint32_t rows = std::min<std::uint32_t>(height, static_cast<std::uint32_t>(drawn.height()));
    const std::uint32_t cols = std::min<std::uint32_t>(width, static_cast<std::uint32_t>(drawn.width()));
    const char* data = drawn.const_data();
    for (std::uint32_t y = 0; y < rows; ++y) {
      // Source rows are stepped by bytes_per_row, which may exceed the visible pixels; destination
      // rows are packed at width * 3.
      const auto* src =
          reinterpret_cast<const unsigned char*>(data + static_cast<std::size_t>(y) * drawn.bytes_per_row());
      unsigned char* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
      for (std::uint32_t x = 0; x < cols; ++x) {
        // argb32 is a native-endian 32-bit word 0xAARRGGBB; the paper is opaque, so alpha is ignored.
        std::uint32_t word;
        // memcpy reads the word without assuming alignment. A word 0xff336699 becomes the bytes
        // 33, 66, 99.
        std::memcpy(&word, src + static_cast<std::size_t>(x) * 4, 4);
        dst[x * 3 + 0] = static_cast<unsigned char>((word >> 16) & 0xff);
        dst[x * 3 + 1] = static_cast<unsigned char>((word >> 8) & 0xff);
        dst[x * 3 + 2] = static_cast<unsigned char>(word & 0xff);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to render the PDF page");
  }
}

namespace {

struct PngSink {
  std::vector<unsigned char>* bytes;
  bool out_of_memory;
};

// The allocation failure is caught here because a C++ exception must not unwind through libpng's C
// frames; png_error ends in png_error_to_text and does not return.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

void png_flush_nothing(png_structp) {}

// The error pointer is encode_png's 256-byte buffer, so longer messages are cut. libpng requires
// this handler not to return, hence the jump to the setjmp in encode_rows.
void png_error_to_text(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  std::snprintf(text, 256, "%s", message);
  png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// Kept free of objects with destructors: libpng leaves through longjmp on failure.
bool encode_rows(const RgbImage& image, PngSink* sink, char* error_text) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, error_text, png_error_to_text, png_warning_ignored);
  if (png == nullptr) {
    std::snprintf(error_text, 256, "cannot create the PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(error_text, 256, "cannot create the PNG encoder");
    return false;
  }
  // The direct call yields 0 and encoding goes on; a later libpng error comes back here with 1.
  // Both pointers are set before this point and not changed until cleanup, so their values are
  // still valid after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_append, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<unsigned char>> encode_png(const RgbImage& image) {
  // encode_rows reads height rows of width * 3 bytes without checking bounds, so the buffer must
  // match exactly: a 2 x 2 image needs 12 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return fail("cannot encode an empty or inconsistent image as PNG");
  }
  std::vector<unsigned char> bytes;
  PngSink sink{&bytes, false};
  char error_text[256] = {0};
  if (!encode_rows(image, &sink, error_text)) return fail(std::string("PNG encoding failed: ") + error_text);
  return bytes;
}

}  // namespace tarvo::pdf_renderer
