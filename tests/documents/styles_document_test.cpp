/*
 * Checks the spreadsheet styles preview from both ends: how the fallback builds it from a workbook
 * on disk, and how it becomes JSON text. The fallback takes the message of an earlier failure plus
 * a path, parses that file for extensions and puts the given message first among the warnings. A
 * file that parses gives the status partial, one that does not gives unavailable. The JSON test
 * needs no workbook and fills the structs by hand.
 */
#include "documents/styles_document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "documents/office_fixtures.h"
#include "documents/xlsx/extensions_workbook.h"

namespace tarvo::documents {
namespace {

// Keeps the order of the warnings, so the comparisons below also fix which one comes first.
std::vector<std::string> categories(const SpreadsheetStylesPreview& p) {
  std::vector<std::string> out;
  for (const auto& w : p.warnings) out.push_back(w.category);
  return out;
}

TEST(SpreadsheetStylesDoc, FallbackOfADamagedWorkbookIsUnavailable) {
  test::TempFolder temp("tarvo-styles-doc");
  const auto book = temp.path() / "damaged.xlsx";
  // The zip itself is well formed; only the workbook XML breaks off inside a sheet tag. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(book, std::ios::binary)
      << test::make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\""},
                         {"xl/_rels/workbook.xml.rels", "<Relationships/>"}});
  const auto preview = assemble_fallback_styles_preview("Cannot read spreadsheet preview: damaged", book);
  EXPECT_EQ(preview.status, "unavailable");
  EXPECT_TRUE(preview.sheets.empty());
  EXPECT_EQ(preview.formula_diagnostics, xlsx::FormulaDiagnostics{});
  EXPECT_EQ(categories(preview), (std::vector<std::string>{"style-parse", "ooxml-static-style-parse"}));
  EXPECT_EQ(preview.warnings[0].message, "Cannot read spreadsheet preview: damaged");
  EXPECT_EQ(preview.warnings[1].message.rfind("Cannot parse workbook sheets: ", 0), 0u);
  // The second message is spliced in unescaped, so this holds only while it has no character that
  // JSON must escape, such as a double quote.
  EXPECT_EQ(
      to_json_text(styles_preview_json(preview)),
      R"({"formulaDiagnostics":{"formulaCount":0,"manualCalculation":false,"missingCachedResultCount":0,)"
      R"("recalculateOnOpen":false},"sheets":[],"status":"unavailable","warnings":[{"category":"style-parse",)"
      R"("message":"Cannot read spreadsheet preview: damaged"},{"category":"ooxml-static-style-parse","message":")" +
          preview.warnings[1].message + R"("}]})");
}

TEST(SpreadsheetStylesDoc, FallbackFromTheExtensionParser) {
  test::TempFolder temp("tarvo-styles-doc");
  const auto book = temp.path() / "book.xlsx";
  test::write_extensions_workbook(book);
  const auto preview = assemble_fallback_styles_preview("Cannot read spreadsheet preview: x", book);
  EXPECT_EQ(preview.status, "partial");
  // Ends the test on a wrong count, because the lines below index both sheets.
  ASSERT_EQ(preview.sheets.size(), 2u);
  EXPECT_EQ(preview.sheets[0].name, "Data");  // workbook order
  EXPECT_EQ(preview.sheets[1].name, "Hidden");
  EXPECT_EQ(categories(preview).front(), "style-parse");
  const auto& data = preview.sheets[0];
  EXPECT_EQ(data.frozen_rows, 1u);
  EXPECT_EQ(data.frozen_columns, 2u);
  ASSERT_TRUE(data.explicit_cells);
  EXPECT_EQ(data.explicit_cells->at("A1"), true);
  EXPECT_EQ(data.cells.at("A1").bold, true);
  EXPECT_EQ(data.images.size(), 2u);
  EXPECT_EQ(data.comments.at("B2").author, "Ann");
  EXPECT_TRUE(data.conditional_styles.empty());
  EXPECT_EQ(preview.formula_diagnostics.formula_count, 3u);
}

TEST(SpreadsheetStylesDoc, JsonFormIsSortedAndLeavesOutWhatIsAbsent) {
  SpreadsheetStylesPreview preview;
  preview.status = "complete";
  SheetStylesPreview sheet;
  sheet.name = "S";
  xlsx::CellStyle style;
  style.font_size = 11;
  style.bold = true;
  sheet.cells["A10"] = style;
  sheet.cells["A2"] = xlsx::CellStyle{};
  // Row keys are numbers here but strings in JSON, where they sort as text: "10" comes before "2",
  // just as "A10" comes before "A2".
  sheet.rows[10] = style;
  sheet.rows[2] = style;
  // JSON has no infinity, so this width comes out as null.
  sheet.data_bars["B1"] = DataBarFill{"#638EC6", 0, std::numeric_limits<float>::infinity()};
  sheet.conditional_icons["C1"] = ConditionalIcon{"3Arrows", 2, 3, true};
  sheet.rich_text["D1"] = {RichTextRun{"x", style}};
  preview.sheets.push_back(sheet);
  const std::string json = to_json_text(styles_preview_json(preview));
  EXPECT_NE(json.find(R"("cells":{"A10":{"bold":true,"fontSize":11.0},"A2":{}})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("rows":{"10":{"bold":true,"fontSize":11.0},"2":{"bold":true,"fontSize":11.0}})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("dataBars":{"B1":{"color":"#638EC6","startPercent":0.0,"widthPercent":null}})"),
            std::string::npos);
  EXPECT_NE(
      json.find(R"("conditionalIcons":{"C1":{"count":3,"iconSet":"3Arrows","level":2,"showValue":true}})"),
      std::string::npos);
  // An unset optional drops the key, while a set but empty one is written as {}, so the two states
  // stay distinct.
  EXPECT_EQ(json.find("explicitCells"), std::string::npos);
  preview.sheets[0].explicit_cells.emplace();
  EXPECT_NE(to_json_text(styles_preview_json(preview)).find(R"("explicitCells":{})"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::documents
