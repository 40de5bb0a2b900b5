#include "documents/xlsx/package.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "documents/office_fixtures.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents::xlsx {
namespace {

// A worksheet of `rows` rows, each one cell of `width` letters, with the parts that follow the sheet data.
std::string worksheet(const std::string& prefix, std::uint32_t rows, std::size_t width) {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  std::string xml =
      fmt::format(R"(<{0}worksheet xmlns{1}="m"><{0}sheetData>)", p, prefix.empty() ? "" : ":" + prefix);
  const std::string text(width, 'x');
  for (std::uint32_t r = 1; r <= rows; ++r)
    xml += fmt::format(
        R"(<{0}row r="{1}" spans="1:1"><{0}c r="A{1}" t="inlineStr"><{0}is><{0}t>{2}</{0}t></{0}is></{0}c></{0}row>)",
        p, r, text);
  xml += fmt::format(R"(</{0}sheetData><{0}mergeCells count="1"><{0}mergeCell ref="A1:B2"/></{0}mergeCells>)"
                     R"(<{0}drawing r:id="rId1"/></{0}worksheet>)",
                     p);
  return xml;
}

class XlsxWorksheetEntry : public ::testing::Test {
 protected:
  Result<WorksheetText> read(const std::string& xml) {
    const auto path = temp_.path() / "book.xlsx";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << test::make_zip({{"xl/worksheets/sheet1.xml", xml}});
    auto archive = plugin::skill::ZipReader::open(path);
    if (!archive) return fail(archive.error());
    return read_worksheet_entry(**archive, "xl/worksheets/sheet1.xml", kWorksheetRowLimit);
  }
  test::TempFolder temp_{"tarvo-xlsx-package"};
};

TEST_F(XlsxWorksheetEntry, APartWithinTheBoundIsReadWhole) {
  const std::string xml = worksheet("", 30000, 3);
  auto text = read(xml);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->xml, xml);
  EXPECT_FALSE(text->rows_cut);
}

// Over the bound, the rows the preview shows and everything after the sheet data are kept, the rest of the
// rows dropped as they are inflated; with or without a namespace prefix.
TEST_F(XlsxWorksheetEntry, APartOverTheBoundKeepsItsFirstRowsAndItsTail) {
  for (const std::string prefix : {"", "x"}) {
    const std::string xml = worksheet(prefix, 30000, 1150);
    ASSERT_GT(xml.size(), kPackageEntryLimit);
    auto text = read(xml);
    ASSERT_TRUE(text) << prefix << ": " << text.error().message();
    EXPECT_TRUE(text->rows_cut);
    EXPECT_LE(text->xml.size(), kPackageEntryLimit);
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string last_kept = fmt::format(R"(<{}row r="20000")", p);
    const std::string first_dropped = fmt::format(R"(<{}row r="20001")", p);
    EXPECT_NE(text->xml.find(last_kept), std::string::npos) << prefix;
    EXPECT_EQ(text->xml.find(first_dropped), std::string::npos) << prefix;
    // The merged ranges are left out: nothing on this side reads them.
    const std::string tail =
        fmt::format(R"(</{0}row></{0}sheetData><{0}drawing r:id="rId1"/></{0}worksheet>)", p);
    EXPECT_TRUE(text->xml.ends_with(tail)) << prefix;
  }
}

// A part over the bound because of what follows its rows: a million merged ranges are dropped as they are
// inflated, all its rows and the rest of its end (conditional formatting) kept; self-closing or prefixed.
TEST_F(XlsxWorksheetEntry, AMillionMergedRangesPastTheBoundAreDroppedAndTheRestKept) {
  for (const std::string prefix : {"", "x"}) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    std::string xml =
        fmt::format(R"(<{0}worksheet xmlns{1}="m"><{0}sheetData>)", p, prefix.empty() ? "" : ":" + prefix);
    for (std::uint32_t r = 1; r <= 100; ++r)
      xml += fmt::format(R"(<{0}row r="{1}"><{0}c r="A{1}"><{0}v>{1}</{0}v></{0}c></{0}row>)", p, r);
    xml += fmt::format(R"(</{0}sheetData><{0}mergeCells count="1000000">)", p);
    for (std::uint32_t i = 0; i < 1000000; ++i)
      xml += fmt::format(R"(<{0}mergeCell ref="AA{1}:AB{1}"/>)", p, 10001 + i % 9000);
    xml += fmt::format(
        R"(</{0}mergeCells><{0}mergeCells/><{0}conditionalFormatting sqref="A1:A100">)"
        R"(<{0}cfRule type="top10" rank="3" priority="1"/></{0}conditionalFormatting></{0}worksheet>)",
        p);
    ASSERT_GT(xml.size(), kPackageEntryLimit);
    auto text = read(xml);
    ASSERT_TRUE(text) << prefix << ": " << text.error().message();
    EXPECT_FALSE(text->rows_cut);
    EXPECT_LT(text->xml.size(), 1u << 20);
    EXPECT_EQ(text->xml.find("mergeCell"), std::string::npos) << prefix;
    EXPECT_NE(text->xml.find(fmt::format(R"(<{}row r="100">)", p)), std::string::npos) << prefix;
    EXPECT_TRUE(text->xml.ends_with(fmt::format(R"(</{0}sheetData><{0}conditionalFormatting sqref="A1:A100">)"
                                                R"(<{0}cfRule type="top10" rank="3" priority="1"/>)"
                                                R"(</{0}conditionalFormatting></{0}worksheet>)",
                                                p)))
        << prefix;
  }
}

// Rows within the row bound whose text alone exceeds the size bound are cut where it is reached: the rows
// before keep their place, the end of the sheet file is kept.
TEST_F(XlsxWorksheetEntry, RowsThatAloneExceedTheBoundAreCutThere) {
  auto text = read(worksheet("", 20000, 1800));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->rows_cut);
  EXPECT_LE(text->xml.size(), kPackageEntryLimit);
  EXPECT_NE(text->xml.find(R"(<row r="17000")"), std::string::npos);
  EXPECT_EQ(text->xml.find(R"(<row r="19000")"), std::string::npos);
  EXPECT_TRUE(text->xml.ends_with(R"(</row></sheetData><drawing r:id="rId1"/></worksheet>)"));
}

// A single row longer than the bound cannot be cut anywhere: the sheet file is too large.
TEST_F(XlsxWorksheetEntry, ARowLongerThanTheBoundIsTooLarge) {
  auto text = read(worksheet("", 1, kPackageEntryLimit + 1000));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "XLSX entry 'xl/worksheets/sheet1.xml' is too large");
}

}  // namespace
}  // namespace tarvo::documents::xlsx
