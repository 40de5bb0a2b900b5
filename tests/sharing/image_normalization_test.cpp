/*
 * Checks that normalize_share_image turns JPEG and PNG files into new images without metadata,
 * judges the format by content and not by extension, and refuses other input with a fixed message.
 * Source images are made in a temporary directory, some under misleading names, and results are
 * examined as raw bytes and by probing them again. The last two tests cover parts on their own:
 * the capped output buffer and the EXIF orientation reader.
 */
#include "sharing/image_normalization.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sharing/share_image_support.h"
#include "support/test_home.h"

namespace tarvo::sharing {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempDir;

constexpr std::uint64_t kCap = 104857600;

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Probing needs a path, so the bytes go to a file first; the temporary stream closes at the end of
// its statement, before the probe reads. A failed probe is recorded and gives a default
// ShareImageInfo, so the caller's size checks never read an absent value.
ShareImageInfo probe_bytes(const fs::path& dir, const std::vector<std::uint8_t>& bytes) {
  const fs::path file = dir / "probe.out";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto info = probe_share_image_file(file, kCap);
  EXPECT_TRUE(info) << (info ? "" : info.error().message());
  return info ? *info : ShareImageInfo{};
}

TEST(ShareImageNormalize, TurnsAnExifRotatedJpegUprightWithoutMetadata) {
  TempDir dir;
  // Orientation 6 means a quarter turn for display, so the stored 4000x3000 must come out as
  // 3000x4000. The file holds a JPEG under a .png name, hence the result name chart.jpg.
  make_test_image("jpeg", 4000, 3000, dir.path() / "chart.png", 6);
  auto out = normalize_share_image(dir.path() / "chart.png", "chart.png", kCap, CancelToken());
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->normalized_file_name, "chart.jpg");
  EXPECT_EQ(out->format, "jpeg");
  const std::string bytes = as_text(out->bytes);
  EXPECT_EQ(bytes.substr(0, 4), "\xff\xd8\xff\xe0");  // JFIF comes first
  EXPECT_EQ(bytes.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(bytes.find("Exif"), std::string::npos);
  EXPECT_EQ(bytes.find("ICC_PROFILE"), std::string::npos);
  const auto info = probe_bytes(dir.path(), out->bytes);
  EXPECT_EQ(info.kind, ShareImageKind::Jpeg);
  EXPECT_EQ(info.width, 3000u);
  EXPECT_EQ(info.height, 4000u);
}

TEST(ShareImageNormalize, PngComesOutAsEightBitRgba) {
  TempDir dir;
  make_test_image("png", 30, 20, dir.path() / "photo.webp");
  make_test_image("png16", 30, 20, dir.path() / "deep.gif");
  make_test_image("gray", 30, 20, dir.path() / "gray.bmp");
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"photo.webp", "photo.png"}, {"deep.gif", "deep.png"}, {"gray.bmp", "gray.png"}}) {
    auto out = normalize_share_image(dir.path() / name, name, kCap, CancelToken());
    ASSERT_TRUE(out) << name << ": " << out.error().full_text();
    EXPECT_EQ(out->normalized_file_name, expected);
    EXPECT_EQ(out->format, "png");
    const std::string bytes = as_text(out->bytes);
    // Guards the fixed offsets below: after 8 signature bytes and 4 length bytes, IHDR stands at
    // 12, width and height fill 16 to 23, and bytes 24 and 25 hold bit depth and colour type.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(static_cast<int>(bytes[24]), 8) << name;  // bit depth
    EXPECT_EQ(static_cast<int>(bytes[25]), 6) << name;  // RGBA
    EXPECT_EQ(bytes.find("eXIf"), std::string::npos);
    const auto info = probe_bytes(dir.path(), out->bytes);
    EXPECT_EQ(info.width, 30u);
    EXPECT_EQ(info.height, 20u);
  }
}

TEST(ShareImageNormalize, RefusalsInTheOrderOfTheChecks) {
  TempDir dir;
  make_test_image("gif", 20, 20, dir.path() / "anim.png");
  make_test_image("jpeg", 10000, 5000, dir.path() / "wide.png");  // 50,000,000 pixels, 150,000,000 bytes
  // 64,008,000 pixels, more than wide.png has, so the two images are refused by different limits.
  make_test_image("gray", 8000, 8001, dir.path() / "tall.jpg");
  std::ofstream(dir.path() / "empty.png").close();
  std::ofstream(dir.path() / "junk.png") << "not an image at all";
  make_test_image("jpeg", 64, 64, dir.path() / "small.png");
  const auto small_size = fs::file_size(dir.path() / "small.png");
  struct Row {
    std::string name;
    std::uint64_t cap;
    std::string text;
  };
  // small.png appears twice to separate two checks on the same file: a cap one byte below its size
  // fails on the input, a cap equal to its size passes that check and fails on the output.
  const std::vector<Row> rows{
      {"anim.png", kCap, "仅支持安全转换 JPEG 和 PNG 图片"},
      {"wide.png", kCap, "图片解码内存超过安全转换上限"},
      {"tall.jpg", kCap, "图片像素超过安全转换上限"},
      {"empty.png", kCap, "图片大小超出安全转换范围"},
      {"junk.png", kCap, "无法识别图片格式"},
      {"small.png", static_cast<std::uint64_t>(small_size - 1),
       "图片大小超出安全转换范围"},  // one byte past the cap
      {"small.png", static_cast<std::uint64_t>(small_size),
       "安全转换后的图片超过单文件分享上限"},  // the output at 95 is larger
  };
  for (const auto& row : rows) {
    auto out = normalize_share_image(dir.path() / row.name, row.name, row.cap, CancelToken());
    ASSERT_FALSE(out) << row.name;
    EXPECT_EQ(out.error().message(), row.text) << row.name << " " << row.cap;
  }
  // A sparse file past the cap is refused before a byte of it is read.
  std::ofstream(dir.path() / "huge.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  fs::resize_file(dir.path() / "huge.png", kCap + 1);
  auto huge = normalize_share_image(dir.path() / "huge.png", "huge.png", kCap, CancelToken());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "图片大小超出安全转换范围");
  auto missing = normalize_share_image(dir.path() / "gone.png", "gone.png", kCap, CancelToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "无法读取图片元数据：" + (dir.path() / "gone.png").string());
  CancelToken cancelled;
  cancelled.cancel();
  auto stopped = normalize_share_image(dir.path() / "small.png", "small.png", kCap, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "conversation_share_cancelled");
}

TEST(ShareImageNormalize, OutputStopsAtTheCapAndOnCancellation) {
  CancelToken token;
  ShareImageOutput out(token, 10000);
  const std::vector<std::uint8_t> slice(4096, 7);
  ASSERT_TRUE(out.write(slice));
  ASSERT_TRUE(out.write(slice));
  auto over = out.write(slice);  // 12,288 would pass 10,000: nothing of it is kept
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "安全转换后的图片超过单文件分享上限");
  EXPECT_TRUE(out.cap_exceeded());
  EXPECT_EQ(out.bytes().size(), 8192u);

  // The cap of 1,048,576 bytes is far above the 8,192 offered here, so only the cancellation can
  // stop the second write. The writer sees a cancel made on the token after it was constructed.
  ShareImageOutput second(token, 1u << 20);
  ASSERT_TRUE(second.write(slice));
  token.cancel();
  auto stopped = second.write(slice);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "conversation_share_cancelled");
  EXPECT_FALSE(second.cap_exceeded());
  EXPECT_EQ(second.bytes().size(), 4096u);
}

TEST(ShareImageNormalize, ExifOrientationOfBothByteOrders) {
  // II: header, IFD at 8 with one entry: tag 0x0112 SHORT count 1 value 6.
  const std::string little("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  // Same layout in the other byte order: 8 header bytes, 2 for the count, 12 for the entry and 4
  // for the next offset, 26 in all. The length is spelled out because the data contains zero
  // bytes.
  const std::string big("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0\0\0\0\0", 26);
  const std::string none("II*\0\x08\0\0\0\0\0", 10);
  EXPECT_EQ(exif_orientation(little), Result<int>(6));
  EXPECT_EQ(exif_orientation(big), Result<int>(8));
  // A directory with no entries is readable and counts as upright, orientation 1; data without a
  // byte-order mark is an error instead.
  EXPECT_EQ(exif_orientation(none), Result<int>(1));
  EXPECT_FALSE(exif_orientation("II*\0\xff\0\0\0"));
  EXPECT_FALSE(exif_orientation("XX"));
}

}  // namespace
}  // namespace tarvo::sharing
