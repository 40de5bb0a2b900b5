/*
 * Turns decoded pixels into JPEG or PNG bytes and keeps a tally of failed attempts per format.
 * Both encoders check the image's size and buffer length, convert the pixels to the layout the
 * codec is fed, then hand over to libjpeg or libpng; the PNG result can go on to the optimiser.
 * The encoders do not touch the tally: callers have to report an outcome, and clear the count
 * after a success, themselves. The tally is one process-wide map guarded by a mutex.
 */
#include "runtime/chat/image_compression.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include "logging/logging.h"
#include "runtime/chat/libjpeg_error.h"
#include "runtime/chat/png_optimizer.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::image_compression";
constexpr std::uint32_t kWarnAtFailures = 5;
constexpr std::uint32_t kMaxJpegSide = 65535;

// `to` has to be Rgb or Rgba, because three bytes are written per pixel whatever it says. Alpha is
// copied or dropped, not blended, and is 255 when the source has none: a GrayAlpha pixel (80, 128)
// becomes (80, 80, 80, 128) as Rgba and (80, 80, 80) as Rgb. The pixel buffer's length is not
// checked here, so check_pixels has to run first.
std::vector<std::uint8_t> convert(const DecodedImage& image, PixelLayout to) {
  const std::size_t n = std::size_t(image.width) * image.height;
  const std::size_t from_channels = channel_count(image.layout);
  const std::size_t to_channels = channel_count(to);
  std::vector<std::uint8_t> out(n * to_channels);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &image.pixels[i * from_channels];
    std::uint8_t r, g, b, a = 255;
    if (from_channels <= 2) {
      r = g = b = p[0];
      if (from_channels == 2) a = p[1];
    } else {
      r = p[0];
      g = p[1];
      b = p[2];
      if (from_channels == 4) a = p[3];
    }
    std::uint8_t* q = &out[i * to_channels];
    q[0] = r;
    q[1] = g;
    q[2] = b;
    if (to_channels == 4) q[3] = a;
  }
  return out;
}

// Demands the exact length, since convert and the codecs index by width and height alone: a 2x2
// Rgb image needs 2 * 2 * 3 = 12 bytes, and both 11 and 13 are refused.
Status check_pixels(const DecodedImage& image) {
  const std::size_t expected = std::size_t(image.width) * image.height * channel_count(image.layout);
  if (image.pixels.size() != expected) {
    return fail("image has " + std::to_string(image.pixels.size()) + " pixel bytes, expected " +
                std::to_string(expected));
  }
  return {};
}

// Only plain C objects live in this frame, so the jump out of libjpeg skips no destructor.
bool jpeg_encode_raw(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                     unsigned char** out, unsigned long* out_size, char* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  // The error handler goes in before jpeg_create_compress, which may already report through it.
  // libjpeg's default error_exit ends the process; the replacement jumps back to the setjmp below
  // instead.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.message[0] = '\0';
  // The jump target has to be set before the first libjpeg call that can fail. `message` must have
  // room for JMSG_LENGTH_MAX bytes, as the whole array is copied.
  if (setjmp(err.jump) != 0) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are derived from in_color_space, so that field is set before this call, and the
  // quality after it, because the defaults would overwrite the quantisation tables. TRUE in
  // jpeg_set_quality limits table entries to 255, as baseline JPEG requires.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(width) * 3;
  // libjpeg advances next_scanline itself as rows are written, so the loop needs no counter of its
  // own. The const_cast is there only because JSAMPROW is a non-const pointer.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Keyed by image_format_name, "png" or "jpeg"; a format without an entry has no failures. Hold
// `mutex` for every access to `counts`.
struct FailureCounter {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> counts;
};
FailureCounter& failure_counter() {
  static FailureCounter counter;
  return counter;
}

// Any other reason is logged by record_image_compression_outcome but leaves the count as it was;
// it does not reset it either.
bool is_counted_failure(std::string_view reason) {
  return reason == "compression_failed" || reason == "encode_failed" || reason == "decode_failed" ||
         reason == "candidate_decode_failed";
}

}  // namespace

std::size_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray:
      return 1;
    case PixelLayout::GrayAlpha:
      return 2;
    case PixelLayout::Rgb:
      return 3;
    case PixelLayout::Rgba:
      return 4;
  }
  return 4;
}

std::string_view image_format_name(ImageFormat format) { return format == ImageFormat::Png ? "png" : "jpeg"; }

Result<std::vector<std::uint8_t>> encode_jpeg_image(const DecodedImage& image, std::uint8_t quality) {
  if (image.width < 1 || image.height < 1 || image.width > kMaxJpegSide || image.height > kMaxJpegSide) {
    return fail("JPEG encoding failed: image size " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + " is outside 1..65535 per side");
  }
  if (auto ok = check_pixels(image); !ok) return fail(ok.error().context("JPEG encoding failed"));
  // Converting comes after check_pixels, which guarantees that the source reads stay in bounds.
  const std::vector<std::uint8_t> rgb = convert(image, PixelLayout::Rgb);
  const int q = std::clamp<int>(quality, 1, 100);
  // With a null buffer and size 0, jpeg_mem_dest allocates the output with malloc and passes
  // ownership to this function, hence std::free below and the copy into a vector before it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok = jpeg_encode_raw(rgb.data(), image.width, image.height, q, &buffer, &size, message);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return fail(std::string("JPEG encoding failed: ") + message);
  return out;
}

Result<std::vector<std::uint8_t>> encode_rgba_png(const DecodedImage& image) {
  if (image.width < 1 || image.height < 1) {
    return fail("PNG encoding failed: image size " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
  }
  if (auto ok = check_pixels(image); !ok) return fail(ok.error().context("PNG encoding failed"));
  const std::vector<std::uint8_t> rgba = convert(image, PixelLayout::Rgba);
  png_image png;
  // libpng's simplified API wants the structure zeroed and the version filled in before use; it
  // rejects a mismatched version.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer the call only reports the size needed; the second call then writes into a
  // vector of that size and updates `size` to the bytes written. A row stride of 0 means tightly
  // packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    return fail(std::string("PNG encoding failed: ") + png.message);
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return fail(std::string("PNG encoding failed: ") + png.message);
  }
  out.resize(size);
  return out;
}

Result<std::vector<std::uint8_t>> optimize_png_image(const DecodedImage& image, std::uint64_t timeout_ms,
                                                     std::uint8_t preset) {
  auto first = encode_rgba_png(image);
  if (!first) return first;
  PngOptimizerOptions options;
  options.preset = preset;
  // The cap keeps the conversion to a signed count from turning negative: a timeout_ms of
  // UINT64_MAX becomes INT64_MAX / 2 milliseconds.
  options.timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms, INT64_MAX / 2)));
  return optimize_png_bytes(*first, options);
}

void record_image_compression_outcome(ImageFormat format, bool compressed, std::uint64_t original_size,
                                      std::uint64_t final_size, std::string_view reason) {
  const std::string_view name = image_format_name(format);
  TLOG_DEBUG(kLogTarget,
             "[image_compression] format={} compressed={} original_size={} final_size={} skip_reason={}",
             name, compressed ? "true" : "false", original_size, final_size, reason);
  // The reason alone decides whether an attempt counts; `compressed` and the sizes only reach the
  // log.
  if (!is_counted_failure(reason)) return;
  FailureCounter& counter = failure_counter();
  std::lock_guard lock(counter.mutex);
  const std::uint32_t count = ++counter.counts[std::string(name)];
  // Equality, not >=, gives one warning per run of failures: the 5th warns, the 6th is silent.
  // After clear_image_compression_failures the count starts at 1 again, and a new 5th failure
  // warns anew.
  if (count == kWarnAtFailures) {
    TLOG_WARN(kLogTarget, "[image_compression] repeated compression failures format={} count={}", name,
              count);
  }
}

void clear_image_compression_failures(ImageFormat format) {
  FailureCounter& counter = failure_counter();
  std::lock_guard lock(counter.mutex);
  counter.counts.erase(std::string(image_format_name(format)));
}

std::uint32_t image_compression_failure_count(ImageFormat format) {
  FailureCounter& counter = failure_counter();
  std::lock_guard lock(counter.mutex);
  auto it = counter.counts.find(std::string(image_format_name(format)));
  return it == counter.counts.end() ? 0 : it->second;
}

}  // namespace tarvo::runtime::chat
