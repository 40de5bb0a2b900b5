/*
 * Checks that reading a preview PDF gives a document independent of its file, and that each
 * failure says whether reading or parsing went wrong. The fixture gives each test a fresh folder
 * for generated, damaged and missing files.
 */
#include "documents/preview_pdf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <poppler-document.h>

#include "support/test_pdf.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;

class PdfRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-preview-pdf-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and the finished name can only be taken afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(PdfRenderer, OpensAGeneratedDocumentThatOutlivesItsFile) {
  const fs::path pdf = dir_ / "three.pdf";
  test::write_cairo_pdf(pdf, 3);
  auto doc = read_preview_pdf(pdf);
  ASSERT_TRUE(doc) << doc.error().full_text();
  // The bytes were read whole: the document keeps working after the file is gone.
  fs::remove(pdf);
  EXPECT_EQ((*doc)->pages(), 3);
}

TEST_F(PdfRenderer, FailuresCarryTheirPrefix) {
  std::ofstream(dir_ / "text.pdf") << "hello, not a pdf";
  std::ofstream(dir_ / "empty.pdf");
  test::write_test_pdf(dir_ / "whole.pdf", {{612, 792, 0}});
  {
    std::ifstream in(dir_ / "whole.pdf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Nine bytes hold little more than the header, so the file reads well and fails only when
    // parsed.
    std::ofstream(dir_ / "cut.pdf", std::ios::binary) << bytes.substr(0, 9);
  }
  fs::create_directories(dir_ / "folder.pdf");
  const std::pair<const char*, const char*> cases[] = {
      {"missing.pdf", "Cannot read preview PDF: "}, {"folder.pdf", "Cannot read preview PDF: "},
      {"text.pdf", "Cannot parse preview PDF: "},   {"empty.pdf", "Cannot parse preview PDF: "},
      {"cut.pdf", "Cannot parse preview PDF: "},
  };
  for (const auto& [name, prefix] : cases) {
    SCOPED_TRACE(name);
    auto doc = read_preview_pdf(dir_ / name);
    ASSERT_FALSE(doc);
    const std::string& text = doc.error().message();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(prefix).size()) << "the cause is named";
  }
}

}  // namespace
}  // namespace tarvo::documents
