/*
 * Runs chat images through preparation and checks the pieces it rests on: target sizes, resampling
 * and format detection. Preparation either writes a smaller copy into the attachments folder or
 * hands back the source path with a state and a reason. The rows are built so that one particular
 * check decides each outcome, from the compression switch and the size limit through the signature
 * and the pixel cap to the final size comparison. Outcomes without a copy must also leave no
 * attachments folder behind.
 */
#include "runtime/chat/chat_image_prepare.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "png_test_bytes.h"
#include "runtime/chat/image_compression.h"
#include "runtime/chat/image_decode.h"
#include "runtime/chat/image_format.h"
#include "runtime/chat/image_resample.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;

// A noisy picture, which compresses poorly as PNG and so shrinks when scaled down.
DecodedImage noisy(std::uint32_t w, std::uint32_t h, PixelLayout layout = PixelLayout::Rgba) {
  DecodedImage img{w, h, layout, {}};
  const std::size_t n = std::size_t(w) * h * channel_count(layout);
  img.pixels.resize(n);
  // A fixed seed gives the same pixels on every run, so the encoded sizes that the tests compare
  // do not vary between runs.
  std::uint32_t seed = 12345;
  for (auto& p : img.pixels) {
    seed = seed * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of this kind of generator repeat after short
    // cycles. The multiplication wraps at 32 bits, which is well defined for unsigned values.
    p = static_cast<std::uint8_t>(seed >> 24);
  }
  return img;
}

// The encoders return byte vectors, while the file helper and the dimension reader are given
// strings.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::string png_of(const DecodedImage& img) { return text_of(encode_rgba_png(img).value()); }
std::string jpeg_of(const DecodedImage& img, std::uint8_t quality = 95) {
  return text_of(encode_jpeg_image(img, quality).value());
}

class ChatImagePrepare : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // Only names the folder and does not create it, which lets tests conclude from its absence that
  // no copy was written.
  fs::path attachments() const { return dir_.path() / "home" / "chat_attachments"; }
  tarvo::testing::TempDir dir_;
};

TEST_F(ChatImagePrepare, OutcomeRowsBeforeAnythingIsCompressed) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  const std::string big = write("big.png", "");
  // Grows the empty file to one byte over the limit, without building that much content in memory.
  fs::resize_file(big, kChatImageInputLimitBytes + 1);
  const std::string coarse = jpeg_of(noisy(64, 64, PixelLayout::Rgb), 5);
  const std::string exact = write("exact.jpg", "");
  fs::resize_file(exact, kChatImageInputLimitBytes);  // zeros: goes on, then refused by its signature
  struct Row {
    std::string path;
    bool compress;
    const char* state;
    const char* reason;
    std::optional<std::string> mime;
    std::uint64_t size;
  };
  // Neighbouring rows show the order of the checks. The oversized file reports
  // compression_disabled when compression is off and input_file_too_large only when it is on. For
  // refused input the type follows the name, so GIF bytes in a.gif2 have none, while the JPEG
  // named coarse.png is reported as image/jpeg. A missing file reports size 0. The header of
  // huge.png claims 10,000 x 6,401 = 64,010,000 pixels and is refused before decoding.
  const Row rows[] = {
      {write("a.gif", gif), false, "skipped", "compression_disabled", "image/gif", gif.size()},
      {big, false, "skipped", "compression_disabled", "image/png", kChatImageInputLimitBytes + 1},
      {big, true, "skipped", "input_file_too_large", "image/png", kChatImageInputLimitBytes + 1},
      {exact, true, "skipped", "unsupported_format", "image/jpeg", kChatImageInputLimitBytes},
      {write("a.gif2", gif), true, "skipped", "unsupported_format", std::nullopt, gif.size()},
      {write("gif.bin", gif), true, "skipped", "unsupported_format", std::nullopt, gif.size()},
      {write("a2.gif", gif), true, "skipped", "unsupported_format", "image/gif", gif.size()},
      {(dir_.path() / "gone.png").string(), true, "failed", "read_failed", "image/png", 0},
      {write("cut.png", png_of(noisy(40, 40)).substr(0, 60)), true, "failed", "compression_failed",
       "image/png", 60},
      {write("huge.png", png_header(10'000, 6'401)), true, "skipped", "decode_pixel_limit_exceeded",
       "image/png", png_header(10'000, 6'401).size()},
      // A coarse JPEG only grows at quality 80; named .png, it is judged by its bytes.
      {write("coarse.png", coarse), true, "skipped", "compressed_not_smaller", "image/jpeg", coarse.size()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + r.reason);
    const PreparedChatImage p = prepare_chat_image(r.path, attachments(), r.compress);
    EXPECT_EQ(p.compression_state, r.state);
    EXPECT_EQ(p.compression_skip_reason, std::optional<std::string>(r.reason));
    EXPECT_EQ(p.mime_type, r.mime);
    EXPECT_EQ(p.file_size, r.size);
    EXPECT_EQ(p.original_size, r.size);
    // Without a copy, path and original_path both stay at the source, so a caller can use path in
    // either case.
    EXPECT_EQ(p.path, r.path);
    EXPECT_EQ(p.original_path, r.path);
    EXPECT_FALSE(p.compressed);
  }
  EXPECT_FALSE(fs::exists(attachments()));
}

// A file that is no picture is judged by one read of its first bytes and read no further: a FIFO whose
// writer stays open would hold a whole read for good, and one without a writer holds even the open.
class ChatImageSkip : public ChatImagePrepare {};

TEST_F(ChatImageSkip, ANonPictureIsReadNoFurtherThanItsFirstBytes) {
  struct Row {
    const char* name;
    std::string written;  // what the writer sent before the call; the writer stays open
    bool writer;
  };
  const Row rows[] = {{"endless.png", "this is no picture, and more follows", true},
                      {"silent.jpg", "", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path fifo = dir_.path() / r.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    if (r.writer) {
      writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a reader and writer, so no open waits
      ASSERT_GE(writer, 0);
      // The short text fits into the pipe's buffer, so the write returns without a reader taking
      // it.
      ASSERT_EQ(::write(writer, r.written.data(), r.written.size()), static_cast<ssize_t>(r.written.size()));
    }
    // Reading on for more input, or waiting for a writer to appear, would make this call hang and
    // not fail. The writer must therefore stay open until it has returned.
    const PreparedChatImage p = prepare_chat_image(fifo.string(), attachments(), true);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(p.compression_state, "skipped");
    EXPECT_EQ(p.compression_skip_reason, std::optional<std::string>("unsupported_format"));
    EXPECT_EQ(p.path, fifo.string());
    // A FIFO has no length of its own, so the size is 0 even for the row that had bytes waiting.
    EXPECT_EQ(p.file_size, 0u);
  }
  EXPECT_FALSE(fs::exists(attachments()));
}

TEST_F(ChatImagePrepare, ExactlyTheMaximumPixelCountIsDecoded) {
  // Decoding fails only after the cap let it through.
  const auto p = prepare_chat_image(write("max.png", png_header(10'000, 6'400)), attachments(), true);
  // 10,000 x 6,400 is 64,000,000 pixels. One row more gives decode_pixel_limit_exceeded in the
  // table above, so this different reason shows that the limit itself is still allowed.
  EXPECT_EQ(p.compression_skip_reason, "compression_failed");
}

TEST_F(ChatImagePrepare, ScaledCopiesKeepTheSourceNameAndPickTheirExtension) {
  const std::string jpeg = jpeg_of(noisy(1800, 1200, PixelLayout::Rgb));
  const std::string png = png_of(noisy(2000, 1000));
  struct Row {
    const char* name;
    // Refers to the encoded strings above and does not copy them, so those locals must outlive the
    // table.
    const std::string& bytes;
    const char* extension;
    const char* mime;
    std::uint32_t width, height;
  };
  // The longer side shrinks to 1600 and the other follows: 1200 * 1600 / 1800 = 1066.7, rounded to
  // 1067. The extension follows the bytes, so the PNG named shot.jpg becomes .png. A fitting one
  // is kept in lower case, as with .jpeg, and a missing one is filled in.
  const Row rows[] = {{"photo.jpg", jpeg, ".jpg", "image/jpeg", 1600, 1067},
                      {"PHOTO.JPEG", jpeg, ".jpeg", "image/jpeg", 1600, 1067},
                      {"noext", jpeg, ".jpg", "image/jpeg", 1600, 1067},
                      {"shot.jpg", png, ".png", "image/png", 1600, 800}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string source = write(r.name, r.bytes);
    const PreparedChatImage p = prepare_chat_image(source, attachments(), true);
    ASSERT_EQ(p.compression_state, "compressed") << p.compression_skip_reason.value_or("");
    EXPECT_TRUE(p.compressed);
    EXPECT_EQ(p.compression_skip_reason, std::nullopt);
    // The shown name stays that of the source, although the copy on disk has a generated one.
    EXPECT_EQ(p.file_name, r.name);
    EXPECT_EQ(p.mime_type, r.mime);
    EXPECT_EQ(p.original_path, source);
    EXPECT_EQ(p.original_size, r.bytes.size());
    const fs::path copy(p.path);
    EXPECT_EQ(copy.parent_path(), attachments());
    EXPECT_TRUE(copy.filename().string().starts_with("chat-image-")) << copy;
    EXPECT_EQ(copy.extension(), r.extension);
    EXPECT_EQ(fs::file_size(copy), p.file_size);
    EXPECT_LT(p.file_size, p.original_size);
    std::ifstream in(copy, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    // The dimensions are read from the written copy, so this covers scaling, encoding and writing
    // together.
    const auto dims = read_image_dimensions(written).value();
    EXPECT_EQ(dims.width, r.width);
    EXPECT_EQ(dims.height, r.height);
  }
  EXPECT_EQ(image_compression_failure_count(ImageFormat::Png), 0u);
}

TEST_F(ChatImagePrepare, JsonHasTheNineKeysInOrder) {
  // The values fill the fields by position, so a change in their declared order would have to be
  // repeated here.
  PreparedChatImage p{
      "a.png", "/x/a.png", "/x/a.png", 3, 3, std::nullopt, false, "skipped", "compression_disabled"};
  EXPECT_EQ(
      prepared_chat_image_json(p).dump(),
      R"({"fileName":"a.png","path":"/x/a.png","originalPath":"/x/a.png","fileSize":3,"originalSize":3,)"
      R"("mimeType":null,"compressed":false,"compressionState":"skipped","compressionSkipReason":"compression_disabled"})");
}

TEST(ChatImageScaling, TargetSizes) {
  struct Row {
    std::uint32_t w, h, tw, th;
  };
  // Pictures within 1600 on both sides are not enlarged. For 1601 x 1 the short side comes to
  // 0.999 and rounds to 1, but for 1 x 5000 it is 0.32, which would round to 0 and has to be held
  // at 1.
  const Row rows[] = {{4000, 3000, 1600, 1200}, {1601, 1, 1600, 1},     {1, 5000, 1, 1600},
                      {1600, 900, 1600, 900},   {1200, 800, 1200, 800}, {3000, 2001, 1600, 1067}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    const auto t = chat_image_target_size(r.w, r.h);
    EXPECT_EQ(t.width, r.tw);
    EXPECT_EQ(t.height, r.th);
  }
}

TEST(ChatImageScaling, LanczosKeepsFlatColourAndScalesBothAxes) {
  // Three different channel values would expose any mixing between channels. Exact equality after
  // scaling holds only if the filter weights of each output pixel add up to one, also at the
  // borders, where part of the filter falls outside the picture.
  DecodedImage flat{300, 200, PixelLayout::Rgb, std::vector<std::uint8_t>(300 * 200 * 3, 0)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 10;
    flat.pixels[i + 1] = 128;
    flat.pixels[i + 2] = 250;
  }
  const DecodedImage out = resize_lanczos3(flat, 97, 31);
  EXPECT_EQ(out.width, 97u);
  EXPECT_EQ(out.height, 31u);
  // Stops here on a wrong size, since the loop below reads three bytes at a time.
  ASSERT_EQ(out.pixels.size(), 97u * 31u * 3u);
  for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
    ASSERT_EQ(out.pixels[i], 10);
    ASSERT_EQ(out.pixels[i + 1], 128);
    ASSERT_EQ(out.pixels[i + 2], 250);
  }
  // A left-to-right edge stays an edge, dark on the left and bright on the right.
  DecodedImage edge{200, 10, PixelLayout::Gray, std::vector<std::uint8_t>(200 * 10, 0)};
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 100; x < 200; ++x) edge.pixels[y * 200 + x] = 255;
  // Scaling 200 columns to 50 moves the edge from 100 to 25. Lanczos can overshoot close to an
  // edge, so pixels 23 and 26 on either side are only compared with each other, while the far ends
  // must be exactly 0 and 255.
  const DecodedImage half = resize_lanczos3(edge, 50, 5);
  EXPECT_EQ(half.pixels[0], 0);
  EXPECT_EQ(half.pixels[49], 255);
  EXPECT_LT(half.pixels[23], half.pixels[26]);
}

TEST(ImageFormatDetect, RulesInOrder) {
  using F = DetectedImageFormat;
  struct Row {
    const char* name;
    std::string content;
    std::string file_name;
    std::optional<std::string_view> mime;
    F expected;
  };
  // The rows fix the precedence: binary signature, then SVG or XML text, then the given type, then
  // the file name. A rule that finds nothing passes on to the next, so the RIFF file that is not
  // WebP ends up as Gif through its name. The explicit lengths keep the zero bytes after RIFF,
  // where a plain literal would end, and cut the PNG signature to 7 bytes.
  const Row rows[] = {
      {"jpeg signature beats the name", "\xFF\xD8\xFF\xE0", "a.png", std::nullopt, F::Jpeg},
      {"png signature", std::string("\x89PNG\r\n\x1a\n", 8), "a.gif", "image/gif", F::Png},
      {"png needs 8 bytes", std::string("\x89PNG\r\n\x1a", 7), "x", std::nullopt, F::Unknown},
      {"gif87a", "GIF87a..", "", std::nullopt, F::Gif},
      {"gif89a", "GIF89a..", "", std::nullopt, F::Gif},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "", std::nullopt, F::Webp},
      {"riff that is not webp", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "a.gif", std::nullopt,
       F::Gif},
      {"svg tag anywhere in 512 bytes", "<!-- x --><SVG xmlns='...'>", "a.txt", std::nullopt, F::Svg},
      {"xml prolog after blanks", "  \n<?xml version", "", std::nullopt, F::Svg},
      {"xml prolog alone", "<?xml", "a.png", std::nullopt, F::Svg},
      {"svg beyond 512 bytes is not seen", std::string(600, 'a') + "<svg", "", std::nullopt, F::Unknown},
      {"mime trimmed and lower-cased", "plain", "a.png", " IMAGE/JPG ", F::Jpeg},
      {"svg mime", "plain", "", "image/svg+xml", F::Svg},
      {"unknown mime falls to the name", "plain", "a.WEBP", "text/plain", F::Webp},
      {"jpeg by name", "", "dir/a.JPG", std::nullopt, F::Jpeg},
      {"hidden name has no extension", "", ".png", std::nullopt, F::Unknown},
      {"nothing known", "plain", "a.bmp", std::nullopt, F::Unknown},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(detect_image_format(r.content, r.file_name, r.mime), r.expected);
  }
  EXPECT_EQ(image_format_mime_type(F::Svg), "image/svg+xml");
  // An unknown format has no type, so a caller must handle the empty optional.
  EXPECT_EQ(image_format_mime_type(F::Unknown), std::nullopt);
}

}  // namespace
}  // namespace tarvo::runtime::chat
