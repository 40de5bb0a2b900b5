/*
 * Reads PNG and JPEG content held in memory, either for its size alone or for all its pixels. The
 * leading bytes choose the codec, and anything else is an error. PNG goes through libpng's
 * simplified API, JPEG through one routine that stops after the header or decodes fully, depending
 * on whether it gets an allocation callback. Before pixel memory is allocated, the size from the
 * header is held against the allocation limit.
 */
#include "runtime/chat/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <png.h>

#include "runtime/chat/libjpeg_error.h"

namespace tarvo::runtime::chat {

namespace {

enum class Kind { Png, Jpeg, Other };

// Content shorter than a signature falls through to the next test, so empty input ends as Other.
// Only the signature is looked at; damaged data behind it shows up later as a codec error.
Kind kind_of(std::string_view content) {
  if (content.size() >= 8 && content.substr(0, 8) == "\x89PNG\r\n\x1a\n") return Kind::Png;
  if (content.size() >= 3 && content.substr(0, 3) == "\xFF\xD8\xFF") return Kind::Jpeg;
  return Kind::Other;
}

const unsigned char* bytes_of(std::string_view content) {
  return reinterpret_cast<const unsigned char*>(content.data());
}

// Takes the place of libjpeg's emit_message, which handles warnings and trace output. Recoverable
// damage in the data therefore neither prints anything nor stops the decoding; only errors that
// reach error_exit do.
void jpeg_quiet(j_common_ptr, int) {}

// Only plain C objects live in this frame, so the jump out of libjpeg skips no destructor. With `out`
// null only the header is read; otherwise `out` receives width * height * 3 bytes of RGB.
bool jpeg_read_raw(const unsigned char* data, std::size_t size, std::uint32_t* width, std::uint32_t* height,
                   unsigned char* (*allocate)(void*, std::size_t), void* context, char* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  // Every fatal libjpeg error from here on lands in this branch, which releases the decompressor
  // and hands the text to the caller. `message` needs JMSG_LENGTH_MAX bytes.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::strcpy(message, err.message);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *width = cinfo.image_width;
  *height = cinfo.image_height;
  // A null `allocate` asks for the dimensions only; no scanline has been decoded at this point.
  if (allocate == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  // Has to be set between reading the header, which picks a default, and starting the
  // decompression. It makes greyscale files come out with three channels too, which the stride
  // below relies on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t(cinfo.output_width) * 3;
  // The callback keeps the std::vector in the caller's frame, out of reach of the longjmp.
  // output_width and output_height are valid only after jpeg_start_decompress, so the size cannot
  // be worked out earlier.
  unsigned char* out = allocate(context, stride * cinfo.output_height);
  if (out == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    std::strcpy(message, "image too large to decode");
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + std::size_t(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

Error png_error_of(const png_image& image, const char* what) {
  return Error(std::string(what) + ": " + (image.message[0] != '\0' ? image.message : "invalid PNG data"));
}

// The PNG's header read into `image` (which the caller frees or finishes).
Status begin_png(png_image& image, std::string_view content) {
  image = png_image{};
  image.version = PNG_IMAGE_VERSION;
  // On success libpng holds read state inside `image`, which must end in png_image_free or
  // png_image_finish_read. On failure libpng has already released it, and only the message remains
  // to be read.
  if (!png_image_begin_read_from_memory(&image, content.data(), content.size()))
    return tl::unexpected(png_error_of(image, "cannot read PNG header"));
  return {};
}

// Widening to 64 bits keeps the product from wrapping for sizes that PNG and JPEG headers can
// hold. A result equal to the limit passes: at 4 channels that is 134,217,728 pixels, so
// 11585x11585 fits and 11586x11586 does not.
Status within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  if (width * height * channels > kImageDecodeAllocationLimit)
    return fail("image exceeds the decoding memory limit");
  return {};
}

}  // namespace

Result<ImageDimensions> read_image_dimensions(std::string_view content) {
  switch (kind_of(content)) {
    case Kind::Png: {
      png_image image;
      if (auto begun = begin_png(image, content); !begun) return tl::unexpected(begun.error());
      ImageDimensions dims{image.width, image.height};
      // No png_image_finish_read follows on this path, so the read state has to be released here.
      png_image_free(&image);
      return dims;
    }
    case Kind::Jpeg: {
      ImageDimensions dims;
      char message[JMSG_LENGTH_MAX];
      if (!jpeg_read_raw(bytes_of(content), content.size(), &dims.width, &dims.height, nullptr, nullptr,
                         message))
        return fail(std::string("cannot read JPEG header: ") + message);
      return dims;
    }
    case Kind::Other:
      break;
  }
  return fail("The image format could not be determined");
}

Result<DecodedImage> decode_image(std::string_view content) {
  DecodedImage decoded;
  switch (kind_of(content)) {
    case Kind::Png: {
      png_image image;
      if (auto begun = begin_png(image, content); !begun) return tl::unexpected(begun.error());
      // Set before PNG_IMAGE_SIZE is used, because that macro computes the buffer size from the
      // format as well as the dimensions. libpng converts greyscale, palette and 16-bit files to
      // it.
      image.format = PNG_FORMAT_RGBA;
      if (auto ok = within_limit(image.width, image.height, 4); !ok) {
        png_image_free(&image);
        return tl::unexpected(ok.error());
      }
      decoded.width = image.width;
      decoded.height = image.height;
      decoded.layout = PixelLayout::Rgba;
      decoded.pixels.resize(PNG_IMAGE_SIZE(image));
      // Frees the read state whether it succeeds or fails, so neither outcome needs
      // png_image_free.
      if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr))
        return tl::unexpected(png_error_of(image, "cannot decode PNG"));
      return decoded;
    }
    case Kind::Jpeg: {
      // The header is parsed once here for the limit check and again by jpeg_read_raw, so that an
      // oversized picture is refused before `allocate` resizes the vector.
      auto dims = read_image_dimensions(content);
      if (!dims) return tl::unexpected(dims.error());
      if (auto ok = within_limit(dims->width, dims->height, 3); !ok) return tl::unexpected(ok.error());
      decoded.layout = PixelLayout::Rgb;
      auto allocate = [](void* context, std::size_t size) -> unsigned char* {
        auto* pixels = static_cast<std::vector<std::uint8_t>*>(context);
        pixels->resize(size);
        return pixels->data();
      };
      char message[JMSG_LENGTH_MAX];
      if (!jpeg_read_raw(bytes_of(content), content.size(), &decoded.width, &decoded.height, allocate,
                         &decoded.pixels, message))
        return fail(std::string("cannot decode JPEG: ") + message);
      return decoded;
    }
    case Kind::Other:
      break;
  }
  return fail("The image format could not be determined");
}

}  // namespace tarvo::runtime::chat
