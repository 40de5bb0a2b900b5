/*
 * Pins down how a file is judged before sharing: first by its name and declared type, then by its
 * leading bytes, and last by a plan that gives a generated image the extension its bytes call for.
 * Refusals travel as short reason codes, which a separate function turns into messages, and an
 * empty optional means there is no objection. Tests that need files write them into their own
 * TempDir, so no state passes between tests.
 */
#include "sharing/share_file_checks.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sharing/share_image_support.h"
#include "support/test_home.h"

namespace tarvo::sharing {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read or resized at once. An existing file is truncated, which lets several rows reuse one name.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ShareFileChecks, NamesAndTypes) {
  struct Row {
    std::string name;
    std::string type;
    std::optional<std::string> reason;
  };
  // An empty reason means the name is accepted. The length limit counts the extension: 252 + 3 =
  // 255 bytes pass, 253 + 3 = 256 do not. The declared type "unknown" does not block
  // notes.markdown, while "Folder" refuses report.pdf despite its good extension.
  const std::vector<Row> rows{
      {"chart.png", "image", std::nullopt},
      {"Photo.JPEG", "image", std::nullopt},
      {"notes.markdown", "unknown", std::nullopt},
      {std::string(252, 'a').append(".md"), "text", std::nullopt},       // 255 bytes
      {std::string(253, 'a').append(".md"), "text", "unsupportedName"},  // 256 bytes
      {"a/b.png", "image", "unsupportedName"},
      {"a\\b.png", "image", "unsupportedName"},
      {"README", "text", "unsupportedName"},
      {".env", "text", "unsupportedName"},
      {"..", "text", "unsupportedName"},
      {"", "text", "unsupportedName"},
      {"report.pdf", "Folder", "unsupportedName"},
      {"trailing.", "text", "unsupportedName"},
      {"setup.exe", "file", "unsupportedType"},
      {"archive.zip", "file", "unsupportedType"},
  };
  // The size is printed first because the two long names differ by a single letter.
  for (const auto& row : rows)
    EXPECT_EQ(check_share_file_name(row.name, row.type), row.reason) << row.name.size() << " " << row.name;
}

TEST(ShareFileChecks, SignaturesFromOneRead) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string bytes;
    bool matches;
  };
  // Literals holding NUL bytes are built with an explicit length; from a plain literal the RIFF
  // rows would end after five bytes, at the first NUL.
  const std::vector<Row> rows{
      {"a.png", "\x89PNG\r\n\x1a\n rest", true},
      {"a.png", "\x89PNG\r\n\x1a", false},  // 7 bytes
      {"a.jpg", "\xff\xd8\xff", true},
      {"a.JPEG", "\xff\xd8\xff\xe0", true},
      {"a.jpg", "\x89PNG\r\n\x1a\n", false},
      {"a.gif", "GIF89a", true},
      {"a.gif", "GIF87a", true},
      {"a.gif", "GIF88a", false},
      {"a.bmp", "BM", true},
      {"a.pdf", "%PDF-1.7", true},
      {"a.pdf", "\x89PNG\r\n\x1a\n", false},
      {"a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {"a.webp", std::string("RIFF\x10\0\0\0WAVE", 12), false},
      {"notes.txt", std::string("\0\x01\x02 anything", 12), true},
  };
  for (const auto& row : rows) {
    const fs::path file = dir.path() / row.name;
    write_bytes(file, row.bytes);
    auto r = file_content_matches_extension(file, row.name);
    // Two layers are tested: the Result says whether the check could be made, and the bool inside
    // says whether the bytes fit. A mismatch is therefore a value, not an error.
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(*r, row.matches) << row.name << " " << row.bytes.size();
  }
  // A text file is never opened, so its absence is no error; a sniffed one that is gone is.
  EXPECT_EQ(file_content_matches_extension(dir.path() / "gone.txt", "gone.txt"), Result<bool>(true));
  EXPECT_FALSE(file_content_matches_extension(dir.path() / "gone.png", "gone.png"));
}

TEST(ShareFileChecks, PlansOnlyGeneratedPngAndJpegWithinTheLimits) {
  TempDir dir;
  make_test_image("jpeg", 1000, 800, dir.path() / "chart.png");
  make_test_image("gif", 20, 20, dir.path() / "anim.png");
  make_test_image("png", 8001, 8000, dir.path() / "x.jpg");
  make_test_image("png", 30, 20, dir.path() / "photo.webp");
  write_bytes(dir.path() / "report.pdf", "\x89PNG\r\n\x1a\n");
  // 100 MiB and one byte of JPEG data under a PNG name, sparse: the plan refuses it by its size alone.
  write_bytes(dir.path() / "huge.png", "\xff\xd8\xff\xe0");
  // The file must exist before it can be resized, so the four JPEG bytes are written first.
  // 104857600 bytes are 100 MiB, and this is one more.
  fs::resize_file(dir.path() / "huge.png", 104857601);
  struct Row {
    std::string name;
    std::string source;
    std::optional<std::string> reason;
    std::optional<ShareNormalizationPlan> plan;
  };
  // In these rows exactly one of reason and plan is set. The same chart.png gets a plan when
  // generated but is refused as an upload, so the source decides whether a mismatch may be
  // repaired.
  const std::vector<Row> rows{
      {"chart.png", "generated", std::nullopt, ShareNormalizationPlan{"chart.jpg", "jpeg"}},
      {"chart.png", "upload", "contentMismatch", std::nullopt},
      {"anim.png", "generated", "contentMismatch", std::nullopt},
      {"x.jpg", "generated", "contentMismatch", std::nullopt},  // 64,008,000 pixels
      {"photo.webp", "generated", std::nullopt, ShareNormalizationPlan{"photo.png", "png"}},
      {"report.pdf", "generated", "contentMismatch", std::nullopt},
      {"missing.png", "generated", "fileMissing", std::nullopt},
      {"huge.png", "generated", "contentMismatch", std::nullopt},
  };
  for (const auto& row : rows) {
    auto plan = plan_share_file_content(dir.path() / row.name, row.name, row.source);
    EXPECT_EQ(plan.reason, row.reason) << row.name << " " << row.source;
    EXPECT_EQ(plan.plan, row.plan) << row.name << " " << row.source;
  }
}

TEST(ShareFileChecks, ReasonTexts) {
  // A code outside the known set falls back to a general text, while no code gives no text.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> rows{
      {"fileMissing", "本地文件不存在或不在授权目录中"},
      {"emptyFile", "空文件不能公开分享"},
      {"unsupportedName", "文件夹、无扩展名或不安全的文件名不能公开分享"},
      {"unsupportedType", "该文件类型不允许公开分享"},
      {"contentMismatch", "文件内容与扩展名不一致"},
      {"somethingNew", "不可用"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(share_unavailable_reason_message(code), text);
}

TEST(ShareFileChecks, ImageLimits) {
  // The pixel limit is inclusive: 8000 x 8000 = 64,000,000 passes and 8000 x 8001 = 64,008,000
  // fails. A zero side is refused with the same message.
  EXPECT_TRUE(check_image_pixels(8000, 8000));
  EXPECT_EQ(check_image_pixels(8000, 8001).error().message(), "图片像素超过安全转换上限");
  EXPECT_EQ(check_image_pixels(0, 10).error().message(), "图片像素超过安全转换上限");
  EXPECT_TRUE(check_image_buffer(5792, 5792, ShareImageKind::Png));  // 134,189,056 bytes
  EXPECT_EQ(check_image_buffer(5793, 5793, ShareImageKind::Png).error().message(),
            "图片转换缓冲超过安全转换上限");
  // 2^40 x 2^30 = 2^70 does not fit in 64 bits, so this must be caught as an invalid size before a
  // wrapped product is compared with the limit.
  EXPECT_EQ(check_image_buffer(1ull << 40, 1ull << 30, ShareImageKind::Jpeg).error().message(),
            "图片转换缓冲大小无效");
  EXPECT_EQ(check_image_buffer(1, 1, ShareImageKind::Other).error().message(),
            "仅支持安全转换 JPEG 和 PNG 图片");
  // The new extension is passed without its dot and replaces just the last one, so a.b.webp keeps
  // its "a.b".
  EXPECT_EQ(normalized_image_file_name("chart.png", "jpg"), Result<std::string>("chart.jpg"));
  EXPECT_EQ(normalized_image_file_name("a.b.webp", "png"), Result<std::string>("a.b.png"));
  EXPECT_EQ(normalized_image_file_name("", "png").error().message(), "图片文件名无效");
}

}  // namespace
}  // namespace tarvo::sharing
