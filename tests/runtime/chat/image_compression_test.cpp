/*
 * Encodes small computed images as JPEG and PNG, reads the results back with libjpeg and libpng
 * and compares them with the source. The two readers also walk the file structure by hand, since
 * the tests check which chunks and markers were written as well as the pixels. The remaining tests
 * feed outcomes to the failure counters and look for the warnings in the captured log. Those
 * counters outlive a single test, so the fixture resets both formats first.
 */
#include "runtime/chat/image_compression.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "logging/log_level.h"
#include "runtime/chat/png_optimizer.h"
#include "support/log_capture.h"

namespace tarvo::runtime::chat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls sample once for each channel of each pixel. Pixels lie row by row with their channels side
// by side, so channel c of (x, y) is at (y * w + x) * channels + c.
DecodedImage make_image(std::uint32_t w, std::uint32_t h, PixelLayout layout,
                        std::uint8_t (*sample)(std::uint32_t x, std::uint32_t y, std::size_t c)) {
  DecodedImage img{w, h, layout, {}};
  const std::size_t channels = channel_count(layout);
  img.pixels.resize(std::size_t(w) * h * channels);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < channels; ++c)
        img.pixels[(std::size_t(y) * w + x) * channels + c] = sample(x, y, c);
  return img;
}

// The image as 8-bit RGBA, as a decoder hands it out.
Bytes as_rgba(const DecodedImage& img) {
  // Grey is repeated into red, green and blue, and a layout without alpha gets 255, so every
  // layout can be compared with a decoded RGBA image.
  const std::size_t ch = channel_count(img.layout);
  Bytes out;
  for (std::size_t i = 0; i < std::size_t(img.width) * img.height; ++i) {
    const std::uint8_t* p = &img.pixels[i * ch];
    if (ch <= 2)
      out.insert(out.end(), {p[0], p[0], p[0], ch == 2 ? p[1] : std::uint8_t(255)});
    else
      out.insert(out.end(), {p[0], p[1], p[2], ch == 4 ? p[3] : std::uint8_t(255)});
  }
  return out;
}

struct PngFacts {
  std::uint32_t width = 0, height = 0;
  // Starts at -1 because 0 is a real PNG colour type, grey.
  int bit_depth = 0, color_type = -1;
  std::vector<std::string> chunks;
  Bytes rgba;
};

// Lists the chunks first, then decodes. If decoding fails, the chunk facts remain but rgba is
// empty, so a pixel comparison with a real image fails.
PngFacts read_png(const Bytes& bytes) {
  PngFacts facts;
  // The first chunk follows the 8 signature bytes. A chunk is a 4-byte length, a 4-byte type, the
  // data and a 4-byte CRC, hence 12 + len to the next one. IHDR starts at 8 and its data at 16;
  // after width and height come the depth at 24 (pos + 16) and the colour type at 25 (pos + 17).
  for (std::size_t pos = 8; pos + 12 <= bytes.size();) {
    const std::uint32_t len =
        (std::uint32_t(bytes[pos]) << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3];
    facts.chunks.emplace_back(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    if (facts.chunks.back() == "IHDR") {
      facts.bit_depth = bytes[pos + 16];
      facts.color_type = bytes[pos + 17];
    }
    pos += 12 + len;
  }
  png_image image;
  // libpng's simplified API needs the struct zeroed and the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return facts;
  // Asking for RGBA makes libpng undo palettes, low bit depths and grey, so the pixels compare
  // whatever form was stored.
  image.format = PNG_FORMAT_RGBA;
  facts.width = image.width;
  facts.height = image.height;
  facts.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, facts.rgba.data(), 0, nullptr)) facts.rgba.clear();
  return facts;
}

struct JpegFacts {
  bool decoded = false;
  std::uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<int> markers;  // every marker before the scan
};

JpegFacts read_jpeg(const Bytes& bytes) {
  JpegFacts facts;
  // Segments begin behind the two bytes of the start marker. A segment's length counts its own two
  // bytes but not the marker's, so the step is 2 + length.
  for (std::size_t pos = 2; pos + 4 <= bytes.size() && bytes[pos] == 0xFF;) {
    const int marker = bytes[pos + 1];
    facts.markers.push_back(marker);
    // Compressed data follows the scan header and has no segment lengths, so the walk must end
    // here.
    if (marker == 0xDA) break;
    pos += 2 + ((bytes[pos + 2] << 8) | bytes[pos + 3]);
  }
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before the decompressor is created, since creation can
  // already report errors.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    jpeg_start_decompress(&cinfo);
    facts.width = cinfo.output_width;
    facts.height = cinfo.output_height;
    facts.components = cinfo.output_components;
    std::vector<JSAMPLE> row(std::size_t(cinfo.output_width) * cinfo.output_components);
    // The same row buffer is overwritten each time, as only the facts matter, but every row must
    // be read before jpeg_finish_decompress may be called.
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
    facts.decoded = true;
  }
  jpeg_destroy_decompress(&cinfo);
  return facts;
}

std::uint8_t gradient(std::uint32_t x, std::uint32_t y, std::size_t c) {
  return std::uint8_t(c == 0 ? x * 3 + y : c == 1 ? y * 5 + x : x * y);  // far more than 256 colours
}
// Alpha varies from pixel to pixel, so an encoder cannot drop it without changing the image.
std::uint8_t translucent(std::uint32_t x, std::uint32_t y, std::size_t c) {
  return c == 3 ? std::uint8_t((x * 7 + y) % 256) : std::uint8_t(x * 2 + c * 9 + y);
}

// The failure count is process-wide: each case starts both formats from a success, with the log read from
// now.
class ChatImageCompression : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_image_compression_failures(ImageFormat::Png);
    clear_image_compression_failures(ImageFormat::Jpeg);
    (void)testing::process_log_folder();
    // Comes last, so nothing logged during the reset counts as the test's own output.
    log_.clear();
  }
  // One test raises the level to info; without this the tests after it would miss their debug
  // lines.
  void TearDown() override { logging::set_global_log_level(logging::Level::trace); }
  std::vector<std::string> warnings() const { return log_.messages_with("repeated compression failures"); }
  // Both sizes are 100, so only the reason decides whether an outcome counts as a failure.
  void fail_times(ImageFormat format, int n, const char* reason = "decode_failed") {
    for (int i = 0; i < n; ++i) record_image_compression_outcome(format, false, 100, 100, reason);
  }
  testing::ProcessLog log_{"app_lib::runtime::chat::image_compression"};
};

TEST_F(ChatImageCompression, JpegIsBaselineRgbWithoutExifOrIcc) {
  // 33x17 is no multiple of the 8-pixel JPEG block, so the partly filled blocks at the edges are
  // covered too.
  const DecodedImage rgba = make_image(33, 17, PixelLayout::Rgba, translucent);
  auto jpeg = encode_jpeg_image(rgba, 80);
  ASSERT_TRUE(jpeg) << jpeg.error().full_text();
  const JpegFacts facts = read_jpeg(*jpeg);
  ASSERT_TRUE(facts.decoded);
  EXPECT_EQ(facts.width, 33u);
  EXPECT_EQ(facts.height, 17u);
  EXPECT_EQ(facts.components, 3);  // alpha dropped
  for (int marker : facts.markers) {
    EXPECT_NE(marker, 0xE1) << "EXIF";
    EXPECT_NE(marker, 0xE2) << "ICC";
    EXPECT_NE(marker, 0xC2) << "progressive";
  }
  EXPECT_NE(std::find(facts.markers.begin(), facts.markers.end(), 0xC0), facts.markers.end())
      << "baseline frame";

  // Quality is clamped to 1..100.
  EXPECT_EQ(encode_jpeg_image(rgba, 0), encode_jpeg_image(rgba, 1));
  EXPECT_EQ(encode_jpeg_image(rgba, 255), encode_jpeg_image(rgba, 100));
  // Shows that the quality really reaches the encoder; the equalities above would also hold if it
  // were ignored.
  EXPECT_LT(encode_jpeg_image(rgba, 1)->size(), encode_jpeg_image(rgba, 100)->size());
  // Grey sources are converted.
  auto grey = encode_jpeg_image(make_image(8, 8, PixelLayout::GrayAlpha, gradient), 80);
  ASSERT_TRUE(grey);
  EXPECT_EQ(read_jpeg(*grey).components, 3);
}

TEST_F(ChatImageCompression, UnencodableImagesFailWithAnError) {
  struct Case {
    DecodedImage image;
    const char* what;
  };
  // JPEG stores width and height in 16 bits, so 65536 does not fit. The 4x4 RGBA image needs 64
  // bytes and has 10, and must be refused before any row is read past the buffer.
  const Case cases[] = {
      {DecodedImage{0, 0, PixelLayout::Rgb, {}}, "0x0"},
      {DecodedImage{65536, 1, PixelLayout::Gray, Bytes(65536)}, "too wide for JPEG"},
      {DecodedImage{4, 4, PixelLayout::Rgba, Bytes(10)}, "short pixel buffer"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(encode_jpeg_image(c.image, 80)) << c.what;
  }
  // The case at index 1 is left out, because its width is a limit of JPEG and not of PNG.
  EXPECT_FALSE(optimize_png_image(cases[0].image, 1000, 2));
  EXPECT_FALSE(optimize_png_image(cases[2].image, 1000, 2));
  EXPECT_FALSE(optimize_png_bytes(Bytes{1, 2, 3}, {}));
}

TEST_F(ChatImageCompression, PngOptimisationIsLosslessAndNeverLarger) {
  struct Case {
    const char* name;
    DecodedImage image;
    std::vector<std::pair<int, int>> forms;  // (colour type, bit depth) the optimiser may reduce to
  };
  // The allowed forms follow from the colours in use. Two values fit one bit, as grey (0) or
  // palette (3); three colours need a palette with 2 bits. Grey with alpha has 30 * 20 = 600
  // different pairs, too many for a palette of 256, so it stays at type 4 with 8 bits, and the
  // colour gradients stay at types 2 and 6 for the same reason.
  const Case cases[] = {
      {"opaque gradient", make_image(64, 48, PixelLayout::Rgb, gradient), {{2, 8}}},
      {"translucent", make_image(64, 48, PixelLayout::Rgba, translucent), {{6, 8}}},
      {"grey",
       make_image(40, 40, PixelLayout::Gray,
                  [](std::uint32_t x, std::uint32_t y, std::size_t) {
                    return std::uint8_t((x * 13 + y * 7) % 256);
                  }),
       {{0, 8}, {3, 8}}},
      {"black and white",
       make_image(61, 30, PixelLayout::Gray,
                  [](std::uint32_t x, std::uint32_t y, std::size_t) {
                    return std::uint8_t(((x / 3 + y / 2) % 2) * 255);
                  }),
       {{0, 1}, {3, 1}}},
      {"three colours with alpha",
       make_image(50, 50, PixelLayout::Rgba,
                  [](std::uint32_t x, std::uint32_t, std::size_t c) {
                    const std::uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 0, 255, 128}, {0, 0, 0, 0}};
                    return colours[(x / 5) % 3][c];
                  }),
       {{3, 2}}},
      {"grey with alpha",
       make_image(30, 20, PixelLayout::GrayAlpha,
                  [](std::uint32_t x, std::uint32_t y, std::size_t c) {
                    return c == 0 ? std::uint8_t(x * 8) : std::uint8_t(y * 12);
                  }),
       {{4, 8}}},
  };
  for (const Case& c : cases) {
    auto first = encode_rgba_png(c.image);
    auto optimised = optimize_png_image(c.image, 5000, 2);
    ASSERT_TRUE(first && optimised) << c.name;
    // Each of these images has room for a smaller form than libpng's plain RGBA encoding.
    EXPECT_LT(optimised->size(), first->size()) << c.name;
    const PngFacts facts = read_png(*optimised);
    // The lossless check: every pixel must match, alpha included, even when the colour type has
    // changed.
    EXPECT_EQ(facts.rgba, as_rgba(c.image)) << c.name;
    EXPECT_EQ(facts.width, c.image.width) << c.name;
    EXPECT_EQ(std::count(facts.chunks.begin(), facts.chunks.end(), "iCCP"), 0) << c.name;
    const std::pair<int, int> form{facts.color_type, facts.bit_depth};
    EXPECT_NE(std::find(c.forms.begin(), c.forms.end(), form), c.forms.end())
        << c.name << ": colour type " << form.first << ", depth " << form.second;
    // The sRGB tag of the first encoding stays.
    EXPECT_EQ(std::count(facts.chunks.begin(), facts.chunks.end(), "sRGB"), 1) << c.name;
  }
}

TEST_F(ChatImageCompression, UnimprovedPngComesBackByteForByte) {
  const DecodedImage image = make_image(64, 64, PixelLayout::Rgba, translucent);
  auto first = encode_rgba_png(image);
  ASSERT_TRUE(first);
  // With no time for any trial nothing can be improved.
  EXPECT_EQ(optimize_png_image(image, 0, 2), first);
  // Forms it cannot rewrite exactly (16-bit samples) are handed back as given.
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = 4;
  png.height = 4;
  // A linear format makes libpng write 16-bit samples.
  png.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
  std::vector<png_uint_16> wide(4 * 4 * 4, 1234);
  png_alloc_size_t size = 0;
  // With no buffer the call only reports the size needed. The second call writes and sets size to
  // the bytes really used, to which the vector is then cut.
  ASSERT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, wide.data(), 0, nullptr));
  Bytes sixteen(size);
  ASSERT_TRUE(png_image_write_to_memory(&png, sixteen.data(), &size, 0, wide.data(), 0, nullptr));
  sixteen.resize(size);
  EXPECT_EQ(optimize_png_bytes(sixteen, {}), sixteen);
  // So are images with a gamma of their own, which an 8-bit RGBA reading would convert.
  Bytes gamma = *first;
  const Bytes chunk = {0, 0, 0, 4, 'g', 'A', 'M', 'A', 0, 0, 0xB1, 0x8F};  // 45455: gamma 1/2.2
  // The CRC covers the type and the data but not the length, so it skips 4 bytes and takes 8. It
  // is appended with the highest byte first, as PNG requires.
  const uLong crc = crc32(0, chunk.data() + 4, 8);
  Bytes with_crc = chunk;
  for (int shift = 24; shift >= 0; shift -= 8) with_crc.push_back(std::uint8_t(crc >> shift));
  // 8 signature bytes and the 25 of IHDR (12 + 13) make 33. gAMA has to stand before the image
  // data.
  gamma.insert(gamma.begin() + 33, with_crc.begin(), with_crc.end());  // right after IHDR
  EXPECT_EQ(optimize_png_bytes(gamma, {}), gamma);
}

TEST_F(ChatImageCompression, WarnsOnceAtTheFifthFailureInARow) {
  fail_times(ImageFormat::Png, 5);
  // The sixth failure must stay silent: the warning belongs to the count of exactly five, not to
  // every count from there on.
  fail_times(ImageFormat::Png, 1);
  EXPECT_EQ(image_compression_failure_count(ImageFormat::Png), 6u);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"[image_compression] repeated compression failures format=png count=5"});
  // A success starts the count again, so five more warn again.
  record_image_compression_outcome(ImageFormat::Png, true, 100, 60, "compressed");
  clear_image_compression_failures(ImageFormat::Png);
  // Another reason from the counted group leads to the second warning as well.
  fail_times(ImageFormat::Png, 5, "candidate_decode_failed");
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(ChatImageCompression, CountsFormatsApartAndOnlyTheFailureReasons) {
  // Four each stay below five, while a shared count would reach eight and warn.
  fail_times(ImageFormat::Png, 4, "encode_failed");
  fail_times(ImageFormat::Jpeg, 4, "compression_failed");
  // A result that is not smaller is no failure; if it counted, PNG would stand at 7 and have
  // warned. Each one still leaves its debug line.
  fail_times(ImageFormat::Png, 3, "compressed_not_smaller");
  EXPECT_EQ(image_compression_failure_count(ImageFormat::Png), 4u);
  EXPECT_EQ(image_compression_failure_count(ImageFormat::Jpeg), 4u);
  EXPECT_TRUE(warnings().empty());
  const auto debug = log_.messages_with("skip_reason=compressed_not_smaller");
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0],
            "[image_compression] format=png compressed=false original_size=100 final_size=100 "
            "skip_reason=compressed_not_smaller");
}

TEST_F(ChatImageCompression, CountsAndWarnsWithDebugLoggingOff) {
  // Debug lines are now suppressed, so counting and warning must not depend on whether the debug
  // line is written.
  logging::set_global_log_level(logging::Level::info);
  fail_times(ImageFormat::Jpeg, 5);
  EXPECT_EQ(image_compression_failure_count(ImageFormat::Jpeg), 5u);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[image_compression] repeated compression failures format=jpeg count=5"});
  EXPECT_TRUE(log_.messages_with("skip_reason=").empty());
}

}  // namespace
}  // namespace tarvo::runtime::chat
