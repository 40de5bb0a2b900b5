#include "documents/office_converter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <fstream>
#include <sstream>

#include "documents/office_fixtures.h"
#include "documents/office_pdf_converter.h"
#include "support/child_process.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;

// Returns the text escaped and with its own quotes, so callers paste it into a request without
// adding any.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(); }

// Records what it was asked to convert and answers a fixed PDF with the warnings it is given.
class StandInConverter final : public OfficePdfConverter {
 public:
  std::string source() const override { return "stand-in"; }
  std::string version() const override { return "1"; }
  Result<OfficePdf> convert_bytes(std::string_view document, OfficeFormat format) override {
    // Recorded before the failure check, so a failing call is counted too. The bytes are copied
    // because a string_view does not keep the caller's buffer alive.
    calls.push_back({std::string(document), format});
    if (failure) return fail(*failure);
    return OfficePdf{"%PDF-1.4 stand-in", warnings};
  }
  struct Call {
    std::string bytes;
    OfficeFormat format;
  };
  std::vector<Call> calls;
  std::vector<std::string> warnings;
  // When set, the next calls fail with this text and return neither a PDF nor the warnings.
  std::optional<std::string> failure;
};

class OfficeConverterMode : public ::testing::Test {
 protected:
  // Only the path is set. Neither "cache" nor "entry" exists yet, so a successful conversion has
  // to create both.
  void SetUp() override { out_ = dir_ / "cache" / "entry" / "preview.pdf"; }
  std::string request(const fs::path& input) const {
    return R"({"inputPath":)" + json_string(input.string()) + R"(,"outputPath":)" +
           json_string(out_.string()) + "}";
  }
  // Lists leftover working files, recognised by the prefix ".preview-", directly in one folder.
  // With the error code overload a missing folder gives an empty list instead of an exception.
  static std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().starts_with(".preview-"))
        found.push_back(e.path().filename().string());
    return found;
  }
  test::TempFolder temp_{"tarvo-office-mode"};
  // Relies on temp_ being declared, and so constructed, first.
  const fs::path dir_ = temp_.path();
  fs::path out_;
};

TEST_F(OfficeConverterMode, RoutingByExtension) {
  // A minimal package with a single slide, whose preset colour "black" must arrive at the
  // converter as the explicit value 000000.
  const std::string deck = test::make_zip({{"ppt/slides/slide1.xml", R"(<a:prstClr val="black"/>)"}});
  struct Case {
    const char* file;
    std::string content;
    std::optional<OfficeFormat> format;  // none: refused with `error`
    std::string error{};
  };
  // The extension is matched without regard to case, but a refusal quotes it as written, as in
  // "Pptx2". A leading dot does not start an extension, so ".pptx" has none. A PPTX is opened as a
  // zip to rewrite its colours, so a broken one fails before conversion; DOCX and XLSX bytes are
  // handed on unread, which is why plain text passes here.
  const Case cases[] = {
      {"Deck.PPTX", deck, OfficeFormat::pptx},
      {"deck.pptx", deck, OfficeFormat::pptx},
      {"Report.DOCX", "docx bytes", OfficeFormat::docx},
      {"book.xlsx", "xlsx bytes", OfficeFormat::xlsx},
      {"slides.ppt", "x", std::nullopt, "unsupported file format: ppt"},
      {"README", "x", std::nullopt, "unsupported file format: no file extension"},
      {".pptx", "x", std::nullopt, "unsupported file format: no file extension"},
      {"notes.Pptx2", "x", std::nullopt, "unsupported file format: Pptx2"},
      {"Broken.PPTX", "not a zip", std::nullopt, "Cannot read PPTX color data: not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path input = dir_ / c.file;
    std::ofstream(input, std::ios::binary) << c.content;
    // A new converter for each case, so that the number of calls starts at zero.
    StandInConverter converter;
    const auto response = answer_office_conversion_request(request(input), converter);
    if (c.format) {
      ASSERT_FALSE(response.error) << *response.error;
      ASSERT_EQ(converter.calls.size(), 1u);
      EXPECT_EQ(converter.calls[0].format, *c.format);
      if (*c.format == OfficeFormat::pptx) {
        // The converter got the rewritten package, not the file's bytes.
        EXPECT_EQ(test::read_zip(converter.calls[0].bytes).at(0).content, R"(<a:srgbClr val="000000"/>)");
      } else {
        EXPECT_EQ(converter.calls[0].bytes, c.content);
      }
      EXPECT_EQ(test::read_file(out_), "%PDF-1.4 stand-in");
    } else {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(*response.error, c.error);
      // A refusal must come before the converter is asked to do anything.
      EXPECT_TRUE(converter.calls.empty());
    }
    // Holds for both outcomes: after a success the working file has become the preview, after a
    // refusal none may remain.
    EXPECT_TRUE(temporaries(out_.parent_path()).empty());
  }
  StandInConverter converter;
  auto missing = answer_office_conversion_request(request(dir_ / "gone.pptx"), converter);
  // A missing PPTX gets a message of its own because it is read for the colour step; other formats
  // report a plain I/O error. Using value_or makes an unexpected success show up as a failed
  // comparison.
  EXPECT_EQ(missing.error.value_or(""), "Cannot read PPTX for preview: No such file or directory");
  missing = answer_office_conversion_request(request(dir_ / "gone.docx"), converter);
  EXPECT_EQ(missing.error.value_or(""), "I/O error: No such file or directory");
}

TEST_F(OfficeConverterMode, RequestAndOutputCases) {
  const fs::path input = dir_ / "a.docx";
  std::ofstream(input) << "doc";
  // Both strings already include their quotes, so the requests below join them without adding
  // more.
  const std::string in = json_string(input.string());
  const std::string out = json_string(out_.string());
  fs::create_directories(dir_ / "file-parent");
  // A plain file used as a parent folder below, so creating the folder for "x.pdf" has to fail.
  std::ofstream(dir_ / "file-parent" / "plain") << "x";
  struct Case {
    const char* what;
    std::string request;
    std::string error;  // empty: success; else the start of the error
  };
  // A request may be an object or an array of input then output; unknown keys are ignored and a
  // final newline is accepted, but other text after the value is not. A key given twice is refused
  // even when both values agree. An output path needs a file name, which neither "" nor "/" has.
  // The last two rows fail at different stages: one when the folder is created, the other when the
  // finished PDF should take the place of an existing folder.
  const Case cases[] = {
      {"object", R"({"inputPath":)" + in + R"(,"outputPath":)" + out + "}", ""},
      {"a third key", R"({"x":[1],"inputPath":)" + in + R"(,"outputPath":)" + out + "}", ""},
      {"array form", "[" + in + "," + out + "]\n", ""},
      {"empty", "", "Invalid conversion request: EOF while parsing a value at line 1 column 0"},
      {"outputPath twice",
       R"({"inputPath":)" + in + R"(,"outputPath":)" + out + R"(,"outputPath":)" + out + "}",
       "Invalid conversion request: duplicate field `outputPath`"},
      {"no inputPath", R"({"outputPath":)" + out + "}",
       "Invalid conversion request: missing field `inputPath`"},
      {"text after the value", "[" + in + "," + out + "] x",
       "Invalid conversion request: trailing characters"},
      {"array of one", "[" + in + "]", "Invalid conversion request: invalid length 1"},
      {"empty output path", R"({"inputPath":)" + in + R"(,"outputPath":""})", "Invalid preview output path"},
      {"root as output path", R"({"inputPath":)" + in + R"(,"outputPath":"/"})",
       "Invalid preview output path"},
      {"a file in the way of the folder",
       R"({"inputPath":)" + in + R"(,"outputPath":)" +
           json_string((dir_ / "file-parent" / "plain" / "x.pdf").string()) + "}",
       "Cannot create preview cache: "},
      {"a folder at the output path",
       R"({"inputPath":)" + in + R"(,"outputPath":)" + json_string((dir_ / "file-parent").string()) + "}",
       "Cannot finalize preview PDF: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInConverter converter;
    const auto response = answer_office_conversion_request(c.request, converter);
    if (c.error.empty()) {
      EXPECT_FALSE(response.error) << *response.error;
    } else {
      ASSERT_TRUE(response.error);
      // Compares the start only, because several messages go on with a position or a system error.
      EXPECT_EQ(response.error->rfind(c.error, 0), 0u) << *response.error;
    }
  }
  // The last case names dir_/file-parent as its output, so the folder around that output is dir_
  // itself, and a working file left by the failed last step is looked for there.
  EXPECT_TRUE(temporaries(dir_).empty());
}

TEST_F(OfficeConverterMode, WarningsOnceInOrderAndNoneWithAnError) {
  const fs::path input = dir_ / "a.docx";
  std::ofstream(input) << "doc";
  fs::create_directories(out_.parent_path());
  // An older preview is put in place first, to show that a new conversion replaces it instead of
  // failing or keeping it.
  std::ofstream(out_) << "old preview";
  StandInConverter converter;
  // The first and third warnings are equal. The answer must keep the first occurrence and the
  // original order: x, y, x becomes x, y.
  converter.warnings = {"[p] skipped: x", "[p] unsupported element: y", "[p] skipped: x"};
  auto response = answer_office_conversion_request(request(input), converter);
  EXPECT_EQ(converter_response_json(response),
            R"({"warnings":["[p] skipped: x","[p] unsupported element: y"],"error":null})");
  EXPECT_EQ(test::read_file(out_), "%PDF-1.4 stand-in");  // the old file was replaced
  // The warnings are still set on the converter, but the failed call returns just its message, so
  // the answer has an empty list next to the error.
  converter.failure = "render error: boom";
  response = answer_office_conversion_request(request(input), converter);
  EXPECT_EQ(converter_response_json(response), R"({"warnings":[],"error":"render error: boom"})");
}

// The real program in its converter mode.
class OfficeConverterProgram : public OfficeConverterMode {
 protected:
  // Starts the built program with the argument that selects converter mode, passes the text as its
  // stdin and allows two minutes, since a real conversion may follow.
  testing::ChildResult run(const std::string& stdin_data) {
    testing::ChildRun run;
    run.args = {"--internal-office-preview-converter"};
    run.stdin_data = stdin_data;
    run.timeout = std::chrono::seconds(120);
    return testing::run_child(testing::built_program("tarvo_web_api"), run);
  }
};

TEST_F(OfficeConverterProgram, AnswersAndExitStatus) {
  // This file is not created. The missing extension is reported before the input is opened, so its
  // absence goes unnoticed.
  const fs::path readme = dir_ / "README";
  const std::string to_readme = R"({"inputPath":)" + json_string(readme.string()) + R"(,"outputPath":)" +
                                json_string((dir_ / "o" / "x.pdf").string()) + "}";
  struct Case {
    const char* what;
    std::string input;
    std::string answer_start;
  };
  // The last two rows show that reading stops at a size cap. The 2 MiB request is closed properly,
  // so an end of input inside its string means that the tail was not read. In the padded request
  // only spaces are lost, and the answer is the same as without them.
  const Case cases[] = {
      {"no extension", to_readme, R"({"warnings":[],"error":"unsupported file format: no file extension"})"},
      {"empty stdin", "", R"({"warnings":[],"error":"Invalid conversion request: )"},
      {"outputPath twice", R"({"inputPath":"a.docx","outputPath":"b.pdf","outputPath":"c.pdf"})",
       R"({"warnings":[],"error":"Invalid conversion request: duplicate field `outputPath`)"},
      {"a request padded past 1 MiB", to_readme + std::string(2 * 1048576, ' '),
       R"({"warnings":[],"error":"unsupported file format: no file extension"})"},
      {"a 2 MiB request", R"({"inputPath":")" + std::string(2 * 1048576, 'a') + R"("})",
       R"({"warnings":[],"error":"Invalid conversion request: EOF while parsing a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run(c.input);
    // Every row here ends in an error, which the program reports through status 1 as well as in
    // the JSON.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.rfind(c.answer_start, 0), 0u) << result.out;
    EXPECT_EQ(result.out.back(), '}') << "no newline after the answer";
  }
  // The output folder exists although the request naming it was refused: it is created before the
  // extension is checked.
  EXPECT_TRUE(fs::is_directory(dir_ / "o"));
}

TEST_F(OfficeConverterProgram, ConvertsADocumentThroughTheOfficeSuite) {
  const fs::path input = dir_ / "Report.DOCX";
  std::ofstream(input, std::ios::binary) << test::make_docx("Quarterly report");
  const auto result = run(request(input));
  EXPECT_EQ(result.out, R"({"warnings":[],"error":null})");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(test::read_file(out_).substr(0, 5), "%PDF-");
  EXPECT_TRUE(temporaries(out_.parent_path()).empty());

  // An encrypted document (a compound file) is refused before the suite sees it.
  const fs::path locked = dir_ / "locked.docx";
  std::ofstream(locked, std::ios::binary) << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << "rest";
  // The name ends in .docx, so the refusal must come from the content. The request reuses out_,
  // where the first conversion has already left its PDF.
  const auto refused = run(request(locked));
  EXPECT_EQ(refused.out,
            R"({"warnings":[],"error":"file is encrypted/password-protected and cannot be converted"})");
  EXPECT_EQ(refused.exit_code, 1);
}

TEST_F(OfficeConverterProgram, DeckColoursReachThePdfAsTheAuthorSetThem) {
  const fs::path input = dir_ / "Deck.PPTX";
  std::ofstream(input, std::ios::binary) << test::make_colour_deck();
  const auto result = run(request(input));
  // Stops here on failure and shows the program's stderr, because the rendering below needs the
  // PDF.
  ASSERT_EQ(result.out, R"({"warnings":[],"error":null})") << result.err;
  EXPECT_EQ(result.exit_code, 0);

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(out_.string()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pages(), 1);
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  poppler::page_renderer renderer;
  // At 36 dots per inch one inch is 36 pixels, so the box described below runs from pixel 36 to
  // 324 across and from 36 to 144 down.
  const poppler::image image = renderer.render_page(page.get(), 36, 36);  // half a point per pixel
  ASSERT_TRUE(image.is_valid());
  const auto pixel = [&](int x, int y) {
    // Rows are located by bytes_per_row because they may be padded. The cast to unsigned matters:
    // 0x8B in a signed char would be negative and would not match the expected 139. The result is
    // reordered to red, green, blue.
    const auto* row = reinterpret_cast<const unsigned char*>(image.const_data()) + y * image.bytes_per_row();
    return std::array<int, 3>{row[x * 4 + 2], row[x * 4 + 1], row[x * 4]};  // BGRA
  };
  // The box spans 1 to 9 inches across and 1 to 4 inches down: its lower right is plain fill.
  EXPECT_EQ(pixel(image.width() * 8 / 10, image.height() * 5 / 10), (std::array<int, 3>{0x00, 0x00, 0x8B}));
  // Some pixel of the text line at the top of the box is red.
  bool red = false;
  // Scans a band around the first text line, 12 to 40 percent across and 15 to 25 percent down,
  // and both loops stop at the first hit. Scanning avoids depending on where the font places its
  // strokes.
  for (int y = image.height() * 15 / 100; y < image.height() * 25 / 100 && !red; ++y)
    for (int x = image.width() * 12 / 100; x < image.width() * 40 / 100 && !red; ++x) {
      const auto p = pixel(x, y);
      // Thresholds instead of an exact colour, because smoothing blends the edges of letters with
      // the fill behind them.
      red = p[0] > 200 && p[1] < 60 && p[2] < 60;
    }
  EXPECT_TRUE(red) << "the paragraph's default colour did not reach its run";
}

}  // namespace
}  // namespace tarvo::documents
