/*
 * Checks the PDF preview renderer from two sides: as a real child process that gets one JSON
 * request on stdin and answers on stdout, and in process through the pdf_renderer functions. Tests
 * using the fixture write their PDFs and output folders below a temporary folder, then compare the
 * answer text, the exit status and the files left on disk. Process tests see what a caller sees,
 * such as stray stderr output or folders created in HOME; in-process tests reach page sizes, typed
 * errors and the request reader directly. Image sizes are read back from the PNG itself, so a
 * wrong answer and a wrong file are caught separately.
 */
#include "pdf_renderer/pdf_preview_renderer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/preview_pdf.h"
#include "support/child_process.h"
#include "support/test_home.h"
#include "support/test_pdf.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::TestPdfPage;

// A file that cannot be opened yields an empty string, which ihdr_size then turns into {0, 0}, so
// a missing page shows up as a size mismatch and not as an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any existing content. The stream is closed on return, so a child process or reader
// started afterwards sees the full text. The parent folder must already exist.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgb;
  // Samples one pixel by its relative position, so the same check works at any rendered size. Both
  // fractions must be at least 0 and below 1, and the image must not be empty, because the index
  // is not checked. A pixel counts as dark when its channels sum to less than 192, an average
  // below 64 each, which tolerates some antialiasing.
  bool dark(double fx, double fy) const {
    const auto x = static_cast<std::size_t>(fx * width);
    const auto y = static_cast<std::size_t>(fy * height);
    const unsigned char* p = &rgb[(y * width + x) * 3];
    return p[0] + p[1] + p[2] < 3 * 64;
  }
};

Png decode_png(const fs::path& path) {
  png_image image{};
  // libpng's simplified API refuses an image structure whose version is not set before the first
  // call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "not a PNG: " << path << ": " << image.message;
    // The empty image has width 0, so a caller must check the size before it calls dark().
    return {};
  }
  // The format must be chosen before PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
  // RGB gives the three bytes per pixel that dark() counts on.
  image.format = PNG_FORMAT_RGB;
  Png png;
  png.width = image.width;
  png.height = image.height;
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, matching the y * width + x index in dark().
  if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
  }
  return png;
}

// Width and height straight from the IHDR chunk, independent of any decoder.
std::pair<std::uint32_t, std::uint32_t> ihdr_size(const fs::path& path) {
  const std::string bytes = read_text(path);
  // The 8-byte signature and the 4-byte chunk length put the chunk type at offset 12, the width at
  // 16 and the height at 20, so 24 bytes are the least that can be read. Anything else gives {0,
  // 0}, which equals no expected size.
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    // PNG stores integers with the high byte first. The cast to uint8_t comes before the widening
    // because char may be signed: a byte such as 0xB0 would otherwise sign-extend and set the
    // upper bits.
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make comparisons with a
  // fixed list stable. Subfolders are listed by name but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the text with its surrounding quotes and escapes, so it goes into a request or an
// expected answer as a complete JSON value.
std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

class PdfRenderer : public ::testing::Test {
 protected:
  // The folder must exist up front: the later fs::is_empty checks would throw on a missing path.
  // It stays empty unless the child writes something.
  void SetUp() override { fs::create_directories(dir_ / "home"); }

  // The real program in its helper mode, with a private HOME so a stray log or data folder would show.
  ChildResult run_renderer(const std::string& request, const char* program = "tarvo") {
    testing::ChildRun run;
    run.args = {"--internal-pdf-preview-renderer"};
    run.stdin_data = request;
    // TARVO_HOME lies inside HOME, so one emptiness check on "home" covers both places.
    run.env = {{"HOME", (dir_ / "home").string()}, {"TARVO_HOME", (dir_ / "home" / "data").string()}};
    const auto child = testing::run_child(testing::built_program(program), run);
    // A child without an exit code becomes -1, which matches neither of the expected statuses 0
    // and 1.
    return {child.exit_code.value_or(-1), child.out, child.err};
  }

  // The indices are pasted in as raw JSON text, so a caller passes "[0,5]" or "[]" itself, while
  // the paths are quoted by json_text. Doubled braces are fmt's escape for literal ones.
  static std::string render_request(const fs::path& pdf, const fs::path& out, const std::string& indices,
                                    int target_width) {
    return fmt::format(
        R"({{"operation":"render","inputPath":{},"outputDir":{},"pageIndices":{},"targetWidth":{}}})",
        json_text(pdf.string()), json_text(out.string()), indices, target_width);
  }
  static std::string info_request(const fs::path& pdf) {
    return fmt::format(R"({{"operation":"info","inputPath":{}}})", json_text(pdf.string()));
  }

  testing::TempDir temp_;
  // Must stay declared after temp_, since members are initialised in declaration order and this
  // one reads temp_.path().
  const fs::path dir_ = temp_.path();
};

TEST_F(PdfRenderer, InfoOnLetterPageAnswersExactlyAndExitsZero) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  for (const char* program : {"tarvo", "tarvo_web_api"}) {
    SCOPED_TRACE(program);
    const ChildResult r = run_renderer(info_request(pdf), program);
    // The comparison is on the whole text, so key order, the ".0" on whole sizes, the explicit
    // nulls and the absence of a trailing newline are all part of the contract.
    EXPECT_EQ(r.out,
              R"({"info":{"pageCount":1,"pages":[{"width":612.0,"height":792.0}]},"pages":[],"error":null})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "home")) << "the helper mode must not create logs or data folders";
}

// The mode's reader is a module beside the program; a program whose folder lacks it still answers in the
// mode's form, naming the cause, with status 1.
TEST_F(PdfRenderer, ProgramWithoutItsModuleAnswersTheErrorAndExitsOne) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  const fs::path alone = dir_ / "alone";
  fs::create_directories(alone);
  for (const char* program : {"tarvo", "tarvo_web_api"}) {
    SCOPED_TRACE(program);
    // A hard link: the program's own bytes in a folder of its own, without copying them.
    std::error_code ec;
    fs::create_hard_link(testing::built_program(program), alone / program, ec);
    // Hard links cannot cross file systems, so a temporary folder on another mount skips the test
    // instead of failing it.
    if (ec) GTEST_SKIP() << "no hard link into the temporary folder: " << ec.message();
    testing::ChildRun run;
    run.args = {"--internal-pdf-preview-renderer"};
    run.stdin_data = info_request(pdf);
    run.env = {{"HOME", (dir_ / "home").string()}, {"TARVO_HOME", (dir_ / "home" / "data").string()}};
    const auto child = testing::run_child(alone / program, run);
    EXPECT_EQ(child.exit_code, 1);
    // With exceptions turned off, bad JSON gives a discarded value, so the assertion below can
    // report the raw output.
    const auto answer = nlohmann::json::parse(child.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << child.out;
    EXPECT_EQ(child.out.rfind(R"({"info":null,"pages":[],"error":"Cannot load the PDF renderer: )", 0), 0u)
        << child.out;
    EXPECT_NE(answer["error"].get<std::string>().find("libtarvo-pdf-renderer.so"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "home")) << "the helper mode must not create logs or data folders";
}

TEST_F(PdfRenderer, RenderTwiceTheSamePageWritesOneFileOfTheComputedSize) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  const fs::path out = dir_ / "cache" / "nested";
  // Asking for page 0 twice must give two equal entries but one file. The height follows from the
  // width: 1200 / 612 * 792 = 1552.9, rounded to 1553. The nested output folder does not exist
  // yet, so the renderer has to create its parents too.
  const ChildResult r = run_renderer(render_request(pdf, out, "[0,0]", 1200));
  const std::string page = fmt::format(R"({{"pageIndex":0,"width":1200,"height":1553,"localPath":{}}})",
                                       json_text((out / "page-0.png").string()));
  EXPECT_EQ(r.out, fmt::format(R"({{"info":null,"pages":[{},{}],"error":null}})", page, page));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(folder_names(out), std::vector<std::string>{"page-0.png"});
  EXPECT_EQ(ihdr_size(out / "page-0.png"), std::make_pair(1200u, 1553u));

  const fs::path small = dir_ / "small";
  // A target width of 0 falls back to the smallest scale, 0.01: 612 x 792 becomes 6.12 x 7.92 and
  // rounds to 6 x 8.
  const ChildResult tiny = run_renderer(render_request(pdf, small, "[0]", 0));
  EXPECT_EQ(tiny.status, 0) << tiny.out;
  EXPECT_EQ(ihdr_size(small / "page-0.png"), std::make_pair(6u, 8u));
}

TEST_F(PdfRenderer, MissingPageFailsTheWholeRenderButKeepsFinishedFiles) {
  const fs::path pdf = dir_ / "three.pdf";
  test::write_cairo_pdf(pdf, 3);
  const fs::path out = dir_ / "cache";
  // Page 0 comes first on purpose: it is written before index 5 fails. The error counts pages from
  // one, so index 5 is reported as page 6, and the answer lists no pages although the first file
  // stays on disk.
  const ChildResult r = run_renderer(render_request(pdf, out, "[0,5]", 300));
  EXPECT_EQ(r.out, R"({"info":null,"pages":[],"error":"PDF page 6 does not exist"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_regular_file(out / "page-0.png"));
}

TEST_F(PdfRenderer, PageLimitIsCheckedBeforeAnyPage) {
  const fs::path allowed = dir_ / "1000.pdf";
  const fs::path refused = dir_ / "1001.pdf";
  // The limit is inclusive: 1000 pages pass and 1001 are refused. The two operations word the
  // refusal differently, so both messages are pinned.
  test::write_cairo_pdf(allowed, 1000);
  test::write_cairo_pdf(refused, 1001);

  const ChildResult ok = run_renderer(info_request(allowed));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind(R"({"info":{"pageCount":1000,"pages":[{"width":612.0,"height":792.0},)", 0), 0u)
      << ok.out.substr(0, 200);

  const ChildResult info = run_renderer(info_request(refused));
  EXPECT_EQ(
      info.out,
      R"({"info":null,"pages":[],"error":"PDF contains more than 1000 pages and cannot be previewed"})");
  EXPECT_EQ(info.status, 1);

  const fs::path out = dir_ / "never";
  const ChildResult render = run_renderer(render_request(refused, out, "[0]", 100));
  EXPECT_EQ(render.out, R"({"info":null,"pages":[],"error":"PDF contains more than 1000 pages"})");
  EXPECT_FALSE(fs::exists(out)) << "nothing is touched for a refused document";
}

TEST_F(PdfRenderer, NonPdfIsAParseErrorWithNothingOnStderr) {
  const fs::path fake = dir_ / "fake.pdf";
  write_text(fake, "this is a plain text file, not a PDF at all\n");
  const ChildResult r = run_renderer(info_request(fake));
  const auto answer = nlohmann::json::parse(r.out);
  ASSERT_TRUE(answer["error"].is_string()) << r.out;
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Cannot parse preview PDF: ", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(PdfRenderer, InputIsCutAtOneMebibyte) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  // Garbage beyond the limit is never read, so a valid request before it still works.
  std::string padded = info_request(pdf);
  // Filling with spaces up to the limit puts the first garbage byte exactly at the cut. Reading
  // one byte more would make the request fail with trailing characters.
  padded.resize(pdf_renderer::kPdfRendererRequestLimit, ' ');
  padded += "} trailing garbage";
  const ChildResult cut = run_renderer(padded);
  EXPECT_EQ(cut.status, 0) << cut.out;

  // A request longer than the limit loses its end and becomes invalid.
  const std::string long_path = std::string(pdf_renderer::kPdfRendererRequestLimit, 'a');
  const ChildResult invalid = run_renderer(info_request(long_path));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(nlohmann::json::parse(invalid.out)["error"].get<std::string>().rfind(
                "Invalid PDF renderer request: ", 0),
            0u)
      << invalid.out.substr(0, 200);
}

TEST_F(PdfRenderer, RotatedPagesReportAndRenderTurned) {
  struct Case {
    int rotate;
    float width, height;                      // reported size
    double dark_x, dark_y, white_x, white_y;  // where the box drawn at the page's top-left ends up
  };
  // The box moves clockwise with the page: at 90 degrees top-left becomes top-right, (0.9, 0.1),
  // and the reported width and height swap. The white point is the diagonally opposite corner, so
  // a page rendered unturned or turned the wrong way fails at least one of the two samples.
  const Case cases[] = {
      {0, 612.0f, 792.0f, 0.1, 0.1, 0.9, 0.9},
      {90, 792.0f, 612.0f, 0.9, 0.1, 0.1, 0.9},
      {180, 612.0f, 792.0f, 0.9, 0.9, 0.1, 0.1},
      {270, 792.0f, 612.0f, 0.1, 0.9, 0.9, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    const fs::path pdf = dir_ / fmt::format("rot{}.pdf", c.rotate);
    test::write_test_pdf(pdf, {{612, 792, c.rotate}});
    auto doc = documents::read_preview_pdf(pdf);
    ASSERT_TRUE(doc) << doc.error().full_text();
    auto info = pdf_renderer::pdf_document_info(**doc);
    ASSERT_TRUE(info) << info.error().full_text();
    ASSERT_EQ(info->pages.size(), 1u);
    EXPECT_EQ(info->pages[0].width, c.width);
    EXPECT_EQ(info->pages[0].height, c.height);

    const fs::path out = dir_ / fmt::format("out{}", c.rotate);
    auto pages = pdf_renderer::render_pdf_pages(**doc, out, {0}, 400);
    ASSERT_TRUE(pages) << pages.error().full_text();
    // The expected size comes from the already turned dimensions. For 90 degrees, 400 / 792 * 612
    // = 309.1 gives 400 x 309, while the upright page gives 400 x 518.
    const auto expected = pdf_renderer::pdf_render_size(c.width, c.height, 400);
    ASSERT_TRUE(expected);
    EXPECT_EQ((*pages)[0].width, expected->width);
    EXPECT_EQ((*pages)[0].height, expected->height);
    const Png png = decode_png(out / "page-0.png");
    // These have to be assertions: they stop the test before dark() could index an empty buffer.
    ASSERT_EQ(png.width, expected->width);
    ASSERT_EQ(png.height, expected->height);
    EXPECT_TRUE(png.dark(c.dark_x, c.dark_y));
    EXPECT_FALSE(png.dark(c.white_x, c.white_y));
  }
}

TEST_F(PdfRenderer, MediaBoxSetsTheReportedSizeInShortestSinglePrecision) {
  const fs::path pdf = dir_ / "odd.pdf";
  test::write_test_pdf(pdf, {{595.3, 841.9, 0}, {100, 50, 0}});
  auto doc = documents::read_preview_pdf(pdf);
  ASSERT_TRUE(doc) << doc.error().full_text();
  pdf_renderer::PdfRendererAnswer answer;
  auto info = pdf_renderer::pdf_document_info(**doc);
  ASSERT_TRUE(info);
  answer.info = *info;
  // 595.3 has no exact float value; widened to double it would print as 595.29998..., so the
  // writer must pick the shortest text that reads back as the same float. Whole numbers keep one
  // decimal, as in 100.0.
  EXPECT_EQ(
      pdf_renderer::pdf_renderer_answer_json(answer),
      R"({"info":{"pageCount":2,"pages":[{"width":595.3,"height":841.9},{"width":100.0,"height":50.0}]},"pages":[],"error":null})");
}

TEST_F(PdfRenderer, ScaleRuleTable) {
  struct Case {
    float w, h;
    std::uint16_t target;
    std::uint16_t px_w, px_h;
  };
  // The scale starts as target / width, is limited by a budget of 20 million pixels, never drops
  // below 0.01, and is reduced when the long side would pass 8192. For 14400 x 10 the width asks
  // for 65535 pixels, the cap brings the scale to 0.569, and 10 * 0.569 rounds to 6. For 1 x 1 the
  // budget decides: sqrt(2e7) = 4472.
  const Case cases[] = {
      {612, 792, 1200, 1200, 1553},   // target width decides
      {612, 792, 0, 6, 8},            // floor of 0.01
      {612, 792, 65535, 3931, 5087},  // pixel budget decides: s = sqrt(2e7 / 484704)
      {100000, 100000, 65535, 4472, 4472},
      {14400, 10, 65535, 8192, 6},  // long side capped at 8192
      {1, 1, 65535, 4472, 4472},
      {1e30f, 1e30f, 500, 8192, 8192},  // area overflows: floor, then clamp
      {0.5f, 0.5f, 0, 1, 1},            // at least one pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} target {}", c.w, c.h, c.target));
    const auto size = pdf_renderer::pdf_render_size(c.w, c.h, c.target);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.px_w);
    EXPECT_EQ(size->height, c.px_h);
  }
  const float inf = std::numeric_limits<float>::infinity();
  // NaN needs its own case because every ordered comparison with it is false, so a plain "<= 0"
  // test would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [w, h] :
       std::vector<std::pair<float, float>>{{0, 792}, {612, -1}, {inf, 792}, {612, nan}}) {
    EXPECT_FALSE(pdf_renderer::pdf_render_size(w, h, 1200)) << w << "x" << h;
  }
}

TEST_F(PdfRenderer, InvalidRequestsAreRefusedBeforeTheFileIsOpened) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  // Both strings already carry their JSON quotes, so the requests below join them without adding
  // any.
  const std::string in = json_text(pdf.string());
  const std::string out = json_text((dir_ / "o").string());
  struct Case {
    std::string request;
    std::string error_start;
  };
  // The PDF exists and is valid, so each error must come from the request itself. The numeric
  // cases sit one past the type's range: 4294967296 for a 32-bit index and 65536 for a 16-bit
  // width. The last request holds a byte that is not valid UTF-8 and fails earlier, with the
  // "Cannot read" prefix instead of "Invalid".
  const Case cases[] = {
      {"", "Invalid PDF renderer request: "},
      {"[]", "Invalid PDF renderer request: "},
      {R"({"inputPath":)" + in + "}", "Invalid PDF renderer request: missing field `operation`"},
      {R"({"operation":"pages","inputPath":)" + in + "}",
       "Invalid PDF renderer request: unknown variant `pages`"},
      {R"({"operation":"render","inputPath":)" + in + R"(,"outputDir":)" + out + R"(,"pageIndices":[0]})",
       "Invalid PDF renderer request: missing field `targetWidth`"},
      {R"({"operation":"render","inputPath":)" + in + R"(,"outputDir":)" + out +
           R"(,"pageIndices":[-1],"targetWidth":10})",
       "Invalid PDF renderer request: invalid value: integer `-1`"},
      {R"({"operation":"render","inputPath":)" + in + R"(,"outputDir":)" + out +
           R"(,"pageIndices":[4294967296],"targetWidth":10})",
       "Invalid PDF renderer request: invalid value: integer `4294967296`"},
      {R"({"operation":"render","inputPath":)" + in + R"(,"outputDir":)" + out +
           R"(,"pageIndices":[0],"targetWidth":65536})",
       "Invalid PDF renderer request: invalid value: integer `65536`"},
      {R"({"operation":"render","inputPath":)" + in + R"(,"outputDir":)" + out +
           R"(,"pageIndices":[0.5],"targetWidth":10})",
       "Invalid PDF renderer request: invalid type: floating point"},
      {R"({"operation":"info","inputPath":7})", "Invalid PDF renderer request: invalid type: integer `7`"},
      {"{\"operation\":\"info\",\"inputPath\":\"\xff\"}", "Cannot read PDF renderer request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const pdf_renderer::PdfRendererAnswer answer = pdf_renderer::answer_pdf_renderer_request(c.request);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->rfind(c.error_start, 0), 0u) << *answer.error;
    EXPECT_FALSE(answer.info);
    EXPECT_TRUE(answer.pages.empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "o"));

  // Unknown keys are ignored.
  const pdf_renderer::PdfRendererAnswer extra =
      pdf_renderer::answer_pdf_renderer_request(R"({"operation":"info","inputPath":)" + in + R"(,"zoom":3,"outputDir":5})");
  // The message dereferences the optional, which is fine here because gtest evaluates the streamed
  // part only when the expectation fails. The outputDir of 5 would be the wrong type for a render,
  // but info does not look at it.
  EXPECT_FALSE(extra.error) << *extra.error;
}

TEST_F(PdfRenderer, EmptyIndicesStillCreateTheCacheFolder) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  const fs::path out = dir_ / "a" / "b";
  const ChildResult r = run_renderer(render_request(pdf, out, "[]", 100));
  EXPECT_EQ(r.out, R"({"info":null,"pages":[],"error":null})");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_directory(out));

  // A file where the folder should be.
  write_text(dir_ / "blocked", "x");
  // The parent of the requested folder is a regular file, so creating the folder fails even though
  // no page was asked for.
  const pdf_renderer::PdfRendererAnswer blocked =
      pdf_renderer::answer_pdf_renderer_request(render_request(pdf, dir_ / "blocked" / "sub", "[]", 100));
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(blocked.error->rfind("Cannot create PDF page cache: ", 0), 0u) << *blocked.error;
}

TEST_F(PdfRenderer, ExistingPageFileIsReusedUnread) {
  const fs::path pdf = dir_ / "two.pdf";
  test::write_cairo_pdf(pdf, 2);
  const fs::path out = dir_ / "cache";
  fs::create_directories(out);
  write_text(out / "page-1.png", "not really a png");
  auto doc = documents::read_preview_pdf(pdf);
  ASSERT_TRUE(doc);
  // Results follow the order of the request, so index 1 comes first. Its size is computed from the
  // PDF page, 200 / 612 * 792 = 258.8 rounded to 259, since the placeholder text has no size to
  // offer.
  auto pages = pdf_renderer::render_pdf_pages(**doc, out, {1, 0}, 200);
  ASSERT_TRUE(pages) << pages.error().full_text();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].page_index, 1u);
  EXPECT_EQ((*pages)[0].width, 200);
  EXPECT_EQ((*pages)[0].height, 259);
  EXPECT_EQ(read_text(out / "page-1.png"), "not really a png");
  EXPECT_EQ(ihdr_size(out / "page-0.png"), std::make_pair(200u, 259u));
  EXPECT_EQ(folder_names(out), (std::vector<std::string>{"page-0.png", "page-1.png"}));
}

TEST_F(PdfRenderer, FolderInTheWayOfThePageFailsFinalizeAndKeepsTheTemporaryFile) {
  const fs::path pdf = dir_ / "letter.pdf";
  test::write_cairo_pdf(pdf, 1);
  const fs::path out = dir_ / "cache";
  // A file cannot be renamed over a directory, so the final step from temporary name to page name
  // fails after the image has been written.
  fs::create_directories(out / "page-0.png" / "inside");
  auto doc = documents::read_preview_pdf(pdf);
  ASSERT_TRUE(doc);
  auto pages = pdf_renderer::render_pdf_pages(**doc, out, {0}, 100);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message().rfind("Cannot finalize rendered PDF page: ", 0), 0u)
      << pages.error().message();
  std::vector<std::string> temps;
  for (const auto& name : folder_names(out)) {
    // The listing shows one level, so "inside" does not appear, and whatever is left besides the
    // blocking folder must be the temporary file.
    if (name != "page-0.png") temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 1u);
  // ".page-0-" + a lower-case version-4 UUID + ".tmp"
  static const std::regex kTemp(
      R"(\.page-0-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  EXPECT_TRUE(std::regex_match(temps[0], kTemp)) << temps[0];
  // The temporary file is already a complete image at the final size: 100 / 612 * 792 = 129.4,
  // rounded to 129.
  EXPECT_EQ(ihdr_size(out / temps[0]), std::make_pair(100u, 129u));
}

TEST_F(PdfRenderer, AnswerWritesResourceUrlOnlyWhenSetAndEscapesText) {
  pdf_renderer::PdfRendererAnswer answer;
  answer.pages.push_back({3, 10, 20, "/tmp/a \"b\"\n/page-3.png", std::nullopt});
  answer.pages.push_back({4, 1, 2, "/tmp/页/page-4.png", std::string("http://127.0.0.1:1/x")});
  EXPECT_EQ(
      pdf_renderer::pdf_renderer_answer_json(answer),
      R"({"info":null,"pages":[{"pageIndex":3,"width":10,"height":20,"localPath":"/tmp/a \"b\"\n/page-3.png"},)"
      R"({"pageIndex":4,"width":1,"height":2,"localPath":"/tmp/页/page-4.png","resourceUrl":"http://127.0.0.1:1/x"}],"error":null})");
}

// Needs no fixture, because the reader works on text alone and the paths in these requests are
// never opened.
TEST(PdfRendererRequest, ReaderCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string render_head = R"({"operation":"render","inputPath":"in.pdf","outputDir":"out")";
  // Operation names are case-sensitive, and 800.0 is refused although it is a whole number. A
  // request may also be an array: the operation first, then the fields in a fixed order. Length
  // errors count what follows the operation, so ["info"] has length 0 and ["render","in.pdf"] has
  // length 1.
  const Case cases[] = {
      {R"({"inputPath":"in.pdf","operation":"info"})", ""},
      {R"( {"operation":"info","inputPath":"in.pdf","outputDir":5} )", ""},
      {R"({"operation":"Info","inputPath":"in.pdf"})", "unknown variant `Info`, expected `info` or `render`"},
      {R"({"operation":"RENDER","inputPath":"in.pdf"})", "unknown variant `RENDER`"},
      {R"({"operation":"info","operation":"info","inputPath":"in.pdf"})", "duplicate field `operation`"},
      {R"({"inputPath":"in.pdf"})", "missing field `operation`"},
      {render_head + R"(,"pageIndices":[0]})", "missing field `targetWidth`"},
      {render_head + R"(,"targetWidth":800})", "missing field `pageIndices`"},
      {render_head + R"(,"pageIndices":[],"targetWidth":65535})", ""},
      {render_head + R"(,"pageIndices":[4294967295],"targetWidth":0})", ""},
      {render_head + R"(,"pageIndices":[4294967296],"targetWidth":0})",
       "invalid value: integer `4294967296`"},
      {render_head + R"(,"pageIndices":[0],"targetWidth":65536})", "invalid value: integer `65536`"},
      {render_head + R"(,"pageIndices":[0],"targetWidth":-1})", "invalid value: integer `-1`"},
      {render_head + R"(,"pageIndices":[0],"targetWidth":800.5})", "invalid type: floating point `800.5`"},
      {render_head + R"(,"pageIndices":[0],"targetWidth":800.0})", "invalid type: floating point `800.0`"},
      {R"({"operation":"info","inputPath":"in.pdf"} x)", "trailing characters"},
      {R"(["info","in.pdf"])", ""},
      {R"(["render","in.pdf","out",[1,2],800])", ""},
      {R"(["info"])", "invalid length 0, expected struct variant PdfRendererRequest::Info with 1 element"},
      {R"(["render","in.pdf"])",
       "invalid length 1, expected struct variant PdfRendererRequest::Render with 4 elements"},
      {R"("info")", "invalid type: string \"info\", expected internally tagged enum PdfRendererRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = pdf_renderer::deserialize_PdfRendererRequest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(request) << request.error().message();
    } else {
      ASSERT_FALSE(request);
      // The expected text is searched for anywhere in the message, so a case may name just the
      // part that matters.
      EXPECT_NE(request.error().message().find(c.error), std::string::npos) << request.error().message();
    }
  }
  // Keys may come in any order, even with the operation in the middle, and repeated indices are
  // kept, not merged.
  auto render = pdf_renderer::deserialize_PdfRendererRequest(
      R"({"targetWidth":7,"pageIndices":[3,3],"operation":"render","outputDir":"o","inputPath":"i"})");
  ASSERT_TRUE(render);
  const auto& r = std::get<pdf_renderer::RenderRequest>(*render);
  EXPECT_EQ(r.page_indices, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(r.target_width, 7);
  EXPECT_EQ(r.output_dir, "o");
}

TEST_F(PdfRenderer, UnreadablePdfReasonIsInvalid) {
  const fs::path text = dir_ / "text.pdf";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(text) << "hello, not a pdf";
  auto doc = documents::read_preview_pdf(text);
  ASSERT_FALSE(doc);
  // Pins the full message including the reason after the colon, where the process test for a
  // non-PDF checks just the prefix.
  EXPECT_EQ(doc.error().message(), "Cannot parse preview PDF: Invalid");
}
}  // namespace
}  // namespace tarvo
