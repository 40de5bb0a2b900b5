/*
 * Tests the spreadsheet preview from the stored package up to the finished styles document.
 * Hand-written XML goes through the workbook reader and the preview builder, conditional
 * formatting is evaluated over cells held in memory, and a separate dump program is run on whole
 * workbooks and its JSON compared. The evaluation tests share small factories for cells, rules and
 * ranges, and they read the results by cell name, such as "A1". Rows and columns count from 1 in
 * reader cells and ranges, but from 0 in preview cells and cell_key, so each test has to keep to
 * the base of the layer it uses.
 */
#include "documents/spreadsheet_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "documents/office_fixtures.h"
#include "documents/xlsx/preview_workbook.h"
#include "documents/xlsx/xlsx_reader.h"
#include "support/child_process.h"
#include "tarvo_build_paths.h"

namespace tarvo::documents {
namespace {

using xlsx::StoredValue;

// The tests refer to these entries by index. Cell format 0 is plain, 1 is bold and 2 has a yellow
// fill. Differential format 0 is a red fill, and 1 is bold on green.
constexpr const char* kStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFFFF00"/></patternFill></fill></fills>)"
    R"(<borders count="1"><border/></borders>)"
    R"(<cellXfs count="3"><xf fontId="0" fillId="0" borderId="0"/><xf fontId="1" fillId="0" borderId="0"/>)"
    R"(<xf fontId="0" fillId="1" borderId="0"/></cellXfs>)"
    R"(<dxfs count="2"><dxf><fill><patternFill><bgColor rgb="FFFF0000"/></patternFill></fill></dxf>)"
    R"(<dxf><font><b/></font><fill><patternFill><bgColor rgb="FF00FF00"/></patternFill></fill></dxf></dxfs>)"
    R"(</styleSheet>)";

// A one-sheet package (plus any extra sheets' XML) written by hand, for what libxlsxwriter does not write.
class HandWorkbook : public ::testing::Test {
 protected:
  // Sheet n gets the relationship id rIdn and the part sheetn.xml, counted from 1. A caller that
  // passes its own workbook XML replaces only that part, so its sheets must use the same ids to be
  // found.
  std::filesystem::path write(const std::vector<std::pair<std::string, std::string>>& sheets,
                              const std::string& workbook_xml = {}) {
    std::string list, rels;
    std::vector<test::ZipItem> items;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      list += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      rels += "<Relationship Id=\"rId" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
      items.push_back({"xl/worksheets/sheet" + n + ".xml",
                       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" +
                           sheets[i].second + "</worksheet>"});
    }
    items.push_back({"xl/workbook.xml", !workbook_xml.empty()
                                            ? workbook_xml
                                            : R"(<workbook xmlns:r="http://schemas.openxmlformats.org/)"
                                              R"(officeDocument/2006/relationships"><sheets>)" +
                                                  list + "</sheets></workbook>"});
    items.push_back({"xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>"});
    items.push_back({"xl/styles.xml", kStyles});
    // Shared string 0 is plain text. String 1 has two runs, "a" without a font and a bold "b", and
    // a phonetic part "x" that must not show up in its text. Any higher index is out of range.
    items.push_back(
        {"xl/sharedStrings.xml",
         R"(<sst><si><t>plain</t></si><si><r><t>a</t></r><r><rPr><b/><sz val="9"/>)"
         R"(<color rgb="FF112233"/><rFont val="Arial"/></rPr><t>b</t></r><rPh><t>x</t></rPh></si></sst>)"});
    // The counter gives each call its own file, so a loop over cases never reads the book of an
    // earlier case.
    const auto path = temp_.path() / ("book" + std::to_string(++written_) + ".xlsx");
    std::ofstream(path, std::ios::binary) << test::make_zip(items);
    return path;
  }
  // ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE and an
  // empty document goes back to the caller.
  SpreadsheetPreviewDocument build(const std::string& sheet_xml) {
    auto doc = build_spreadsheet_preview(write({{"S", sheet_xml}}));
    if (!doc) ADD_FAILURE() << doc.error().message();
    return doc ? std::move(*doc) : SpreadsheetPreviewDocument{};
  }
  test::TempFolder temp_{"tarvo-sheet-preview"};
  int written_ = 0;
};

using XlsxWorkbookReader = HandWorkbook;
using SpreadsheetBuilder = HandWorkbook;

TEST_F(XlsxWorkbookReader, StoredValuesByCellType) {
  struct Case {
    const char* cell;
    StoredValue::Kind kind;
    const char* text;
  };
  // The text of a number is written out anew without an exponent: 1E-7 becomes 0.0000001, and 1e21
  // gets all its digits. A formula cell of type str keeps its stored result as text, even when
  // that looks like a number.
  const Case cases[] = {
      {R"(<c r="A1" t="s"><v>0</v></c>)", StoredValue::Kind::text, "plain"},
      {R"(<c r="A1" t="s"><v>1</v></c>)", StoredValue::Kind::rich_text, "ab"},
      {R"(<c r="A1" t="s"><v>7</v></c>)", StoredValue::Kind::empty, ""},  // no such shared string
      {R"(<c r="A1" t="inlineStr"><is><t>in &amp; line</t></is></c>)", StoredValue::Kind::text, "in & line"},
      {R"(<c r="A1" t="str"><f>1&amp;2</f><v>12</v></c>)", StoredValue::Kind::text, "12"},
      {R"(<c r="A1" t="b"><v>1</v></c>)", StoredValue::Kind::boolean, "TRUE"},
      {R"(<c r="A1" t="b"><v>0</v></c>)", StoredValue::Kind::boolean, "FALSE"},
      {R"(<c r="A1" t="e"><v>#DIV/0!</v></c>)", StoredValue::Kind::error, "#DIV/0!"},
      {R"(<c r="A1" t="n"><v>1234.5</v></c>)", StoredValue::Kind::number, "1234.5"},
      {R"(<c r="A1"><v>1E-7</v></c>)", StoredValue::Kind::number, "0.0000001"},
      {R"(<c r="A1"><v>1e21</v></c>)", StoredValue::Kind::number, "1000000000000000000000"},
      {R"(<c r="A1"><v>0.1</v></c>)", StoredValue::Kind::number, "0.1"},
      {R"(<c r="A1"><v>3</v></c>)", StoredValue::Kind::number, "3"},
      {R"(<c r="A1"><v></v></c>)", StoredValue::Kind::empty, ""},
      {R"(<c r="A1" s="1"/>)", StoredValue::Kind::empty, ""},
  };
  for (const auto& c : cases) {
    auto book = xlsx::read_xlsx_workbook(
        write({{"S", std::string("<sheetData><row r=\"1\">") + c.cell + "</row></sheetData>"}}));
    ASSERT_TRUE(book) << book.error().message();
    // Cells without a value are kept as well, since their format may still matter.
    ASSERT_EQ(book->sheets.at(0).cells.size(), 1u) << c.cell;
    const auto& value = book->sheets[0].cells[0].value;
    EXPECT_EQ(value.kind, c.kind) << c.cell;
    EXPECT_EQ(xlsx::stored_value_text(value), c.text) << c.cell;
  }
}

TEST_F(XlsxWorkbookReader, RichRunsFormatsPanesAndOnlyTheWorksheetsOwnBlocks) {
  // One sheet packs in the unusual forms: two views of which only the second has a pane, a column
  // span past the sheet's end, a cell without a reference, a format index out of range, and a
  // second set of formatting rules inside the extension list.
  const auto path = write(
      {{"First",
        R"(<sheetViews><sheetView/><sheetView><pane xSplit="1" ySplit="2.5" state="frozen"/></sheetView>)"
        R"(</sheetViews><cols><col min="2" max="99999" style="2"/></cols><sheetData>)"
        R"(<row r="3" s="1"><c r="B3" t="s" s="9"><v>1</v></c><c s="2"><v>4</v></c></row></sheetData>)"
        R"(<conditionalFormatting sqref="A1:B4 C:C D7"><cfRule type="cellIs" operator="between" )"
        R"(priority="-3" stopIfTrue="1" dxfId="1"><formula>1</formula><formula>2</formula></cfRule>)"
        R"(<cfRule type="iconSet" priority="2"><iconSet iconSet="3Arrows" reverse="1" showValue="0">)"
        R"(<cfvo type="percent" val="0"/><cfvo type="num" val="5" gte="0"/></iconSet></cfRule>)"
        R"(</conditionalFormatting><extLst><ext><x14:conditionalFormattings><x14:conditionalFormatting>)"
        R"(<x14:cfRule type="dataBar"/></x14:conditionalFormatting></x14:conditionalFormattings></ext>)"
        R"(</extLst>)"},
       {"Second", ""}},
      R"(<workbook><sheets><sheet name="First" r:id="rId1"/><sheet name="Second" state="hidden" )"
      R"(r:id="rId2"/></sheets></workbook>)");
  auto book = xlsx::read_xlsx_workbook(path);
  ASSERT_TRUE(book) << book.error().message();
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->formats.size(), 3u);
  const auto& first = book->sheets[0];
  EXPECT_FALSE(first.hidden);
  EXPECT_TRUE(book->sheets[1].hidden);
  EXPECT_EQ(first.highest_row, 3u);
  EXPECT_EQ(first.highest_column, 3u);  // the cell after B3 without a reference is C3
  ASSERT_EQ(first.cells.size(), 2u);
  EXPECT_FALSE(first.cells[0].format);  // style 9 is past the cell formats
  EXPECT_EQ(first.cells[1].format, 2u);
  const auto& runs = first.cells[0].value.runs;
  ASSERT_EQ(runs.size(), 2u);
  // The first run has no properties of its own, so it carries no font rather than a default one.
  EXPECT_FALSE(runs[0].font);
  ASSERT_TRUE(runs[1].font);
  EXPECT_TRUE(runs[1].font->bold);
  EXPECT_EQ(runs[1].font->name, "Arial");
  // Rows are keyed by their number in the sheet, here 3, and map to a format index.
  EXPECT_EQ(first.rows.at(3), 1u);
  ASSERT_EQ(first.columns.size(), 1u);
  // The span's end of 99999 is cut back to the last column a sheet can have.
  EXPECT_EQ(first.columns[0].last, xlsx::kLastSheetColumn);
  ASSERT_EQ(first.views.size(), 2u);
  EXPECT_FALSE(first.views[0].pane);
  // The split stays fractional here; rounding to whole rows is left to the preview builder.
  EXPECT_EQ(first.views[1].pane->y_split, 2.5);
  // The data bar block in the extension list is not counted among the sheet's own blocks.
  ASSERT_EQ(first.conditional_formats.size(), 1u);
  const auto& block = first.conditional_formats[0];
  // The reference list is split at spaces into A1:B4, C:C and D7.
  ASSERT_EQ(block.ranges.size(), 3u);
  EXPECT_EQ(block.ranges[0].end_column, 2u);
  EXPECT_FALSE(block.ranges[1].start_row);  // a whole column has no start row
  ASSERT_EQ(block.rules.size(), 2u);
  EXPECT_EQ(block.rules[0].priority, -3);
  EXPECT_TRUE(block.rules[0].stop_if_true);
  EXPECT_EQ(block.rules[0].formulas, (std::vector<std::string>{"1", "2"}));
  // The rule's dxfId of 1 has already been replaced by the format it points to, the bold one on
  // green.
  ASSERT_TRUE(block.rules[0].style);
  EXPECT_TRUE(block.rules[0].style->font->bold);
  const auto& icons = *block.rules[1].icon_set;
  EXPECT_TRUE(icons.reverse);
  EXPECT_FALSE(icons.show_value);
  ASSERT_EQ(icons.values.size(), 2u);
  EXPECT_FALSE(icons.values[1].gte);
}

TEST_F(XlsxWorkbookReader, DamagedPartsAreReaderErrors) {
  // Three kinds of damage: a workbook part cut off inside a tag, a sheet with unclosed elements,
  // and a file that is no archive at all. Each comes back as an error value instead of an
  // exception or a half-read book.
  EXPECT_FALSE(xlsx::read_xlsx_workbook(write({{"S", ""}}, "<workbook><sheets><sheet name=")));
  EXPECT_FALSE(xlsx::read_xlsx_workbook(write({{"S", "<sheetData><row>"}})));
  std::ofstream(temp_.path() / "text.xlsx") << "plain text";
  const auto text = xlsx::read_xlsx_workbook(temp_.path() / "text.xlsx");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "not a zip archive");
}

TEST_F(SpreadsheetBuilder, CountsAndPanes) {
  struct Case {
    std::string xml;
    std::uint32_t rows, columns, frozen_rows, frozen_columns;
  };
  // Builds a sheet with a single cell, whose address alone sets how many rows and columns the
  // sheet has.
  const auto pane = [](const std::string& attributes, const std::string& cell) {
    return "<sheetViews><sheetView><pane " + attributes +
           "/></sheetView></sheetViews><sheetData><row><c r=\"" + cell + "\"><v>1</v></c></row></sheetData>";
  };
  // An empty sheet still counts as one row and one column, and the counts stop at 20000 rows and
  // 512 columns. ZX is 26 * 26 + 24 = 700, so it is cut to 512. A split of 2.5 freezes 3 rows, but
  // only in the states frozen and frozenSplit. Splits larger than the sheet are cut to its size,
  // so 50 rows become 10 and 9 columns become 3.
  const Case cases[] = {
      {"", 1, 1, 0, 0},
      {pane("", "A30000"), 20000, 1, 0, 0},
      {pane("", "ZX3"), 3, 512, 0, 0},  // column 700
      {pane(R"(ySplit="2.5" state="frozen")", "C20"), 20, 3, 3, 0},
      {pane(R"(ySplit="2.5" state="split")", "C20"), 20, 3, 0, 0},
      {pane(R"(ySplit="2.5")", "C20"), 20, 3, 0, 0},
      {pane(R"(ySplit="50" xSplit="9" state="frozenSplit")", "C10"), 10, 3, 10, 3},
      {pane(R"(xSplit="2" state="frozen")", "C10"), 10, 3, 0, 2},
  };
  for (const auto& c : cases) {
    const auto doc = build(c.xml);
    ASSERT_EQ(doc.sheets.size(), 1u);
    const auto& s = doc.sheets[0];
    EXPECT_EQ(s.row_count, c.rows) << c.xml;
    EXPECT_EQ(s.column_count, c.columns) << c.xml;
    // There is one slot for each counted row and column, styled or not, so the two lists can be
    // indexed up to the counts.
    EXPECT_EQ(s.row_styles.size(), c.rows);
    EXPECT_EQ(s.column_styles.size(), c.columns);
    EXPECT_EQ(s.frozen_rows, c.frozen_rows) << c.xml;
    EXPECT_EQ(s.frozen_columns, c.frozen_columns) << c.xml;
  }
}

TEST_F(SpreadsheetBuilder, KeepsStyledAndRichCellsInsideTheCounts) {
  // Column B is covered by both column entries, so the result shows which of them wins. Of the six
  // cells only B1, for its bold format, and C1, for its rich text, are worth keeping.
  const auto doc = build(
      R"(<cols><col min="1" max="2" style="1"/><col min="2" max="3" style="2"/></cols><sheetData>)"
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s" s="1"><v>0</v></c><c r="C1" t="s"><v>1</v></c>)"
      R"(<c r="D1" s="99"><v>1</v></c></row><row r="2" s="2"/><row r="20001"><c r="A20001" s="1"/></row>)"
      R"(</sheetData>)");
  ASSERT_EQ(doc.sheets.size(), 1u);
  const auto& cells = doc.cells.at("S");
  ASSERT_EQ(cells.size(), 2u);  // A1 has no style; D1's style is out of range; A20001 is past the rows
  // Columns count from 0 here, so 1 is column B.
  EXPECT_EQ(cells[0].column, 1u);
  ASSERT_TRUE(cells[0].style);
  EXPECT_EQ(doc.styles.at(*cells[0].style).bold, true);
  // Rich text alone is reason enough to keep a cell, even without a cell style.
  EXPECT_FALSE(cells[1].style);
  ASSERT_TRUE(cells[1].rich_text);
  ASSERT_EQ(cells[1].rich_text->size(), 2u);
  EXPECT_EQ((*cells[1].rich_text)[1].style.font_family, "Arial");
  EXPECT_EQ((*cells[1].rich_text)[1].style.color, "#112233");
  const auto& s = doc.sheets[0];
  // The first column entry of a column holds; B is interned once for A and B.
  EXPECT_EQ(s.column_styles[0], s.column_styles[1]);
  EXPECT_NE(s.column_styles[1], s.column_styles[2]);
  EXPECT_FALSE(s.row_styles[0]);
  // Index 1 is row 2, which has the yellow format although it holds no cells.
  EXPECT_EQ(doc.styles.at(*s.row_styles[1]).background_color, "#FFFF00");
}

TEST_F(SpreadsheetBuilder, ReaderFailuresAndNoSheets) {
  std::ofstream(temp_.path() / "text.xlsx") << "plain text";
  const auto text = build_spreadsheet_preview(temp_.path() / "text.xlsx");
  ASSERT_FALSE(text);
  // The builder puts its own prefix before the reader's message, which stays unchanged.
  EXPECT_EQ(text.error().message(), "Cannot read spreadsheet preview: not a zip archive");
  // This package is well formed but lists no sheets, so the error is about the content and has no
  // reader prefix.
  const auto none = build_spreadsheet_preview(write({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Workbook has no readable sheets");
}

// ---- conditional formatting blocks over cells held in memory ----

xlsx::ReaderCell number_cell(std::uint32_t row, std::uint32_t column, double v) {
  xlsx::ReaderCell c{row, column, {}, std::nullopt};
  c.value.kind = StoredValue::Kind::number;
  c.value.number = v;
  return c;
}

xlsx::ReaderCell text_cell(std::uint32_t row, std::uint32_t column, std::string text) {
  xlsx::ReaderCell c{row, column, {}, std::nullopt};
  c.value.kind = StoredValue::Kind::text;
  c.value.text = std::move(text);
  return c;
}

xlsx::ReaderColor argb(const char* text) {
  xlsx::ReaderColor c;
  c.rgb = text;
  return c;
}

// The font is created only for bold, so a plain fill leaves the font unset and does not touch
// boldness when it is laid over another style.
xlsx::ReaderStyle fill_style(const char* color, bool bold = false) {
  xlsx::ReaderStyle s;
  s.fill = xlsx::ReaderFill{argb(color), std::nullopt};
  if (bold) {
    s.font.emplace();
    s.font->bold = true;
  }
  return s;
}

// The red fill by default makes each match visible in the results. Scales, bars and icons pass no
// style, so whatever they draw comes from the graphic alone.
xlsx::CfRule rule(std::optional<std::string> type, std::vector<std::string> formulas = {},
                  std::optional<xlsx::ReaderStyle> style = fill_style("FFFF0000")) {
  xlsx::CfRule r;
  r.type = std::move(type);
  r.formulas = std::move(formulas);
  r.style = std::move(style);
  return r;
}

// The order is row, column, row, column, with both corners inside the range.
xlsx::SqrefRange range(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) {
  return {r1, c1, r2, c2};
}

ConditionalResults evaluate(const xlsx::ReaderSheet& sheet, const std::vector<xlsx::CfBlock>& blocks,
                            const std::vector<xlsx::DataBarExtension>& bars = {}) {
  // All blocks write into one result, which is what lets a later block overlay an earlier one.
  ConditionalResults out;
  const SheetCells cells(sheet);
  for (const auto& block : blocks)
    evaluate_conditional_formatting_block(cells, block, 100, 100, bars, xlsx::ThemeColors{}, out);
  return out;
}

// Which of the sheet's cells the one rule colours.
std::vector<std::string> matched(const xlsx::ReaderSheet& sheet, xlsx::CfRule r, xlsx::SqrefRange where) {
  const auto out = evaluate(sheet, {xlsx::CfBlock{{where}, {std::move(r)}}});
  std::vector<std::string> keys;
  out.styles.for_each([&](const std::string& key, const xlsx::CellStyle&) { keys.push_back(key); });
  // The keys are sorted as text, so "A10" would come before "A2" in an expected list.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(CondFormatEval, RuleTypesAndOperators) {
  xlsx::ReaderSheet numbers;
  for (std::uint32_t r = 1; r <= 5; ++r)
    numbers.cells.push_back(number_cell(r, 1, std::vector{4.9, 5.0, 7.5, 10.0, 11.0}[r - 1]));
  xlsx::ReaderSheet texts;
  const char* words[] = {"a", "a", "b", "A", "", "xabcx"};
  for (std::uint32_t r = 1; r <= 6; ++r) texts.cells.push_back(text_cell(r, 1, words[r - 1]));
  // The range runs past the held cells on purpose: rules colour only cells that the sheet holds,
  // so even a formula that is true everywhere stops at the last of them.
  const auto col = range(1, 1, 10, 1);
  // Takes the rule by value, so each row of the table changes a copy of its own.
  const auto with_op = [](xlsx::CfRule r, std::optional<std::string> op,
                          std::optional<std::string> text = {}) {
    r.op = std::move(op);
    r.text = std::move(text);
    return r;
  };
  struct Case {
    const char* what;
    const xlsx::ReaderSheet& sheet;
    xlsx::CfRule rule;
    std::vector<std::string> keys;
  };
  // The bounds of between may come in either order and are both included: 10 and 5 select 5.0, 7.5
  // and 10.0. Duplicates compare bytes, so "A" is not a duplicate of "a", and the empty text
  // counts as neither duplicate nor unique. The text rules trim their text and ignore case, so "
  // ABC " is found in "xabcx". Without a text they take the quoted literal from the formula, and
  // where there is none they match nothing.
  const Case cases[] = {
      {"between 10 and =5", numbers, with_op(rule("cellIs", {"10", "=5"}), "between"), {"A2", "A3", "A4"}},
      {"between needs f2", numbers, with_op(rule("cellIs", {"10"}), "between"), {}},
      {"notBetween", numbers, with_op(rule("cellIs", {"5", "10"}), "notBetween"), {"A1", "A5"}},
      {"no operator is lessThan", numbers, rule("cellIs", {"7.5"}), {"A1", "A2"}},
      {"unknown operator is lessThan", numbers, with_op(rule("cellIs", {"= 7.5"}), "bogus"), {"A1", "A2"}},
      {"greaterThanOrEqual", numbers, with_op(rule("cellIs", {"10"}), "greaterThanOrEqual"), {"A4", "A5"}},
      {"cellIs text operator", numbers, with_op(rule("cellIs", {"10"}), "containsText"), {}},
      {"no type is expression", numbers, rule(std::nullopt, {"=$A1>7"}), {"A3", "A4", "A5"}},
      {"unknown type is expression", numbers, rule("sparkle", {"TRUE()"}), {"A1", "A2", "A3", "A4", "A5"}},
      {"top10 never", numbers, rule("top10", {"TRUE"}), {}},
      {"aboveAverage never", numbers, rule("aboveAverage"), {}},
      {"timePeriod never", numbers, rule("timePeriod", {"1"}), {}},
      {"duplicates by bytes", texts, rule("duplicateValues"), {"A1", "A2"}},
      {"uniques", texts, rule("uniqueValues"), {"A3", "A4", "A6"}},
      {"containsText ABC", texts, with_op(rule("containsText"), {}, " ABC "), {"A6"}},
      {"containsText from the formula",
       texts,
       rule("containsText", {R"(NOT(ISERROR(SEARCH("abc",A1))))"}),
       {"A6"}},
      {"notContainsText", texts, with_op(rule("notContainsText"), {}, "a"), {"A3", "A5"}},
      {"beginsWith", texts, with_op(rule("beginsWith"), {}, "XA"), {"A6"}},
      {"endsWith", texts, with_op(rule("endsWith"), {}, "a"), {"A1", "A2", "A4"}},
      {"text rule without text", texts, rule("containsText", {"A1"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(c.sheet, c.rule, col), c.keys) << c.what;
}

TEST(CondFormatEval, FormulasAnchorsAndKinds) {
  xlsx::ReaderSheet sheet;
  // The sheet holds 6 in A4, 1 in B2, 0 in C4, the text X in E1 and a true boolean in D1. Any
  // other reference reads a cell that is not held.
  sheet.cells = {number_cell(4, 1, 6), number_cell(2, 2, 1), number_cell(4, 3, 0), text_cell(1, 5, "X")};
  xlsx::ReaderCell flag{1, 4, {}, std::nullopt};
  flag.value.kind = StoredValue::Kind::boolean;
  flag.value.boolean = true;
  sheet.cells.push_back(flag);
  // The last two arguments are the anchor, the cell for which the formula was written. Relative
  // references move by the distance from the anchor to the evaluated cell.
  const auto at = [&](const std::string& formula, std::uint32_t row, std::uint32_t column, std::uint32_t ar,
                      std::uint32_t ac) {
    const SheetCells cells(sheet);
    return evaluate_cf_formula(
        formula, [&](std::uint32_t r, std::uint32_t c) { return cells.find(r, c); }, row, column, ar, ac);
  };
  std::string nested = "=";
  // An even number of NOTs around TRUE would be true if it were worked out, so the expected
  // unknown shows that nesting this deep is refused.
  for (int i = 0; i < 200; ++i) nested += "NOT(";
  nested += "TRUE";
  for (int i = 0; i < 200; ++i) nested += ")";
  struct Case {
    std::string formula;
    std::uint32_t row, column;
    std::optional<bool> result;
  };
  // From anchor B2 to C4 is two rows down, so $A2 becomes A4 while the column stays fixed. An
  // unknown part makes the whole result unknown: OR does not settle for its true first argument
  // when the second calls a function it lacks. ISBLANK needs a reference, and a number never
  // equals a text, not even 1 and "1".
  const Case cases[] = {
      {"=$A2>5", 4, 3, true},          // anchor B2: at C4 reads A4
      {"=$A2>5", 3, 3, std::nullopt},  // A3 is not held
      {"=ISBLANK(F9)", 2, 2, true},
      {"=ISBLANK(B2)", 2, 2, false},
      {"=ISBLANK(\"x\")", 2, 2, std::nullopt},
      {"=D1=TRUE", 2, 2, false},  // a referenced cell is never a boolean
      {"=\"x\"=\"X\"", 2, 2, true},
      {"=E1=\"x\"", 2, 2, true},
      {"=B2=\"1\"", 2, 2, false},  // number against text
      {"=AND(A4>0, ISBLANK(Z1))", 2, 2, true},
      {"=OR(A4>0, FOO(1))", 2, 2, std::nullopt},
      {nested, 2, 2, std::nullopt},
      {"=AND(1,0", 2, 2, std::nullopt},
      {"=true()", 2, 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.formula, c.row, c.column, 2, 2), c.result) << c.formula;
}

// A formula the evaluator cannot read anywhere (a function it lacks) is reported once, so the preview can
// say that the rule is not drawn; one that is only unknown where it reads an empty cell is not.
TEST(CondFormatEval, FormulasItCannotEvaluateAreReported) {
  xlsx::ReaderSheet sheet;
  // B1 to B4 are held, and in column A only A2. A formula reading column A is therefore unknown in
  // three rows and has a value in one.
  for (std::uint32_t r = 1; r <= 4; ++r) sheet.cells.push_back(number_cell(r, 2, r));
  sheet.cells.push_back(number_cell(2, 1, 9));
  const auto col = range(1, 2, 4, 2);
  auto bar = rule("dataBar", {"ISFORMULA(B1)"}, std::nullopt);
  bar.data_bar = xlsx::CfScale{{{"num", "0", true}, {"num", "10", true}}, {argb("FF112233")}};
  struct Case {
    const char* what;
    std::vector<xlsx::CfBlock> blocks;
    std::vector<std::string> reported;
  };
  // A repeated formula is listed once, even across blocks, and the formulas of graphic rules are
  // covered too. $A1>5 is not reported because in row 2 it reads 9 and can be evaluated. A rule
  // without a formula has nothing to report.
  const Case cases[] = {
      {"even rows", {{{col}, {rule("expression", {"MOD(ROW(),2)=0"})}}}, {"MOD(ROW(),2)=0"}},
      {"twice in two blocks",
       {{{col}, {rule("expression", {"ISFORMULA(B1)"})}}, {{col}, {rule("expression", {"ISFORMULA(B1)"})}}},
       {"ISFORMULA(B1)"}},
      {"a graphic rule's formula", {{{col}, {bar}}}, {"ISFORMULA(B1)"}},
      {"unknown only where A is empty", {{{col}, {rule("expression", {"$A1>5"})}}}, {}},
      {"evaluated", {{{col}, {rule("expression", {"B1>2"})}}}, {}},
      {"no formula", {{{col}, {rule("expression")}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(sheet, c.blocks).unevaluated_formulas, c.reported) << c.what;
}

// Rules that rank a range's numbers or look at dates, blanks and errors are not drawn (the audit says so),
// and formulas with functions beyond the logical ones are unknown: neither draws a guess.
TEST(CondFormatAsSpecified, RankingAndOtherUndrawnTypesNeverMatch) {
  xlsx::ReaderSheet sheet;
  for (std::uint32_t r = 1; r <= 10; ++r) sheet.cells.push_back(number_cell(r, 1, r));
  // The empty text would be a candidate for the blank rules, so its absence from the results shows
  // that they are really not drawn.
  sheet.cells.push_back(text_cell(11, 1, ""));
  const auto col = range(1, 1, 11, 1);
  for (const char* type : {"top10", "aboveAverage", "timePeriod", "containsBlanks", "notContainsBlanks",
                           "containsErrors", "notContainsErrors"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(matched(sheet, rule(type, {"TRUE"}), col), std::vector<std::string>{});
    // Not matching, its stopIfTrue stops nothing: a later rule still draws.
    auto first = rule(type, {"TRUE"}, fill_style("FFFF0000"));
    first.priority = 1;
    first.stop_if_true = true;
    // Only A10 with the value 10 is above 9, so exactly one green cell proves that the stopping
    // rule before it had no effect.
    auto later = rule("expression", {"$A1>9"}, fill_style("FF00FF00"));
    later.priority = 2;
    const auto out = evaluate(sheet, {xlsx::CfBlock{{col}, {first, later}}});
    ASSERT_EQ(out.styles.size(), 1u);
    EXPECT_EQ(out.styles.at("A10").background_color, "#00FF00");
  }
}

TEST(CondFormatAsSpecified, FormulasBeyondTheLogicalFunctionsAreUnknown) {
  // A1 is 4, and A2 is held but empty, which is not the same as a cell that is not held.
  const std::map<std::pair<std::uint32_t, std::uint32_t>, CfCell> held = {{{1, 1}, {4.0, "4"}},
                                                                          {{2, 1}, {std::nullopt, ""}}};
  // The lookup returns a pointer into the map, or null for a cell not held, so the map has to
  // outlive every call.
  const CfCellLookup cells = [&](std::uint32_t row, std::uint32_t column) -> const CfCell* {
    const auto it = held.find({row, column});
    return it == held.end() ? nullptr : &it->second;
  };
  // Unknown is the answer even where the values are at hand, as in MOD(A1,2)=0 with A1 = 4, and a
  // single such call makes the AND or OR around it unknown. The true case holds because 4 > 3, A2
  // counts as blank and 4 is not 5. A plain 0 counts as false.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"=MOD(ROW(),2)=0", std::nullopt},
      {"=MOD(A1,2)=0", std::nullopt},
      {"=MOD(ROW(),2)", std::nullopt},
      {"=ISEVEN(ROW())", std::nullopt},
      {"=ISODD(A1)", std::nullopt},
      {"=ROW()>1", std::nullopt},
      {"=COLUMN()=1", std::nullopt},
      {"=AND(ISEVEN(A1),A1>0)", std::nullopt},
      {"=OR(A1>3, MOD(A1,2)=1)", std::nullopt},
      {"=AND(A1>3, ISBLANK(A2), NOT(A1=5))", true},
      {"=OR(FALSE(), 0)", false},
      {"=A1>=4", true},
  };
  for (const auto& [formula, want] : cases)
    EXPECT_EQ(evaluate_cf_formula(formula, cells, 1, 1, 1, 1), want) << formula;
}

// The evaluation's own list of edge cases, rule by rule over small sheets.
TEST(CondFormatAsSpecified, EdgeCasesOfTheEvaluation) {
  xlsx::ReaderSheet texts;
  texts.cells = {text_cell(1, 1, "a"), text_cell(2, 1, "a"), text_cell(3, 1, "b"), text_cell(4, 1, "A"),
                 text_cell(5, 1, ""), text_cell(6, 1, "xabcx")};
  xlsx::ReaderSheet numbers;
  // The row is the current size plus 1, worked out before the cell is added, so the values fill A1
  // to A4.
  for (const double v : {4.9, 5.0, 7.5, 10.0}) numbers.cells.push_back(number_cell(numbers.cells.size() + 1, 1, v));
  xlsx::ReaderSheet anchored;
  // C4 and C5 are both held, but in column A only A4 is. The same formula therefore has a value at
  // C4 and none at C5.
  anchored.cells = {number_cell(4, 3, 1), number_cell(4, 1, 7), number_cell(5, 3, 1)};
  auto contains = [](std::optional<std::string> text, std::vector<std::string> formulas = {}) {
    auto r = rule("containsText", std::move(formulas));
    r.text = std::move(text);
    return r;
  };
  auto cell_is = [](std::optional<std::string> op, std::vector<std::string> formulas) {
    auto r = rule("cellIs", std::move(formulas));
    r.op = std::move(op);
    return r;
  };
  struct Case {
    const char* what;
    const xlsx::ReaderSheet& sheet;
    xlsx::CfRule rule;
    xlsx::SqrefRange where;
    std::vector<std::string> want;
  };
  // For the row anchored at B2, the top left cell of the range, $A2>5 reads A4 = 7 at C4 and
  // matches, while at C5 it reads A5, which is not held, so that cell stays uncoloured. A range
  // that covers no held cell gives nothing even for TRUE.
  const Case cases[] = {
      {"empty area", texts, rule("expression", {"TRUE"}), range(20, 5, 30, 6), {}},
      {"duplicates by bytes", texts, rule("duplicateValues"), range(1, 1, 6, 1), {"A1", "A2"}},
      {"text attribute", texts, contains("ABC"), range(1, 1, 6, 1), {"A6"}},
      {"quoted literal", texts, contains(std::nullopt, {R"(NOT(ISERROR(SEARCH("abc",A1))))"}), range(1, 1, 6, 1),
       {"A6"}},
      {"between 10 and =5", numbers, cell_is("between", {"10", "=5"}), range(1, 1, 4, 1), {"A2", "A3", "A4"}},
      {"between with one formula", numbers, cell_is("between", {"10"}), range(1, 1, 4, 1), {}},
      {"no operator is lessThan", numbers, cell_is(std::nullopt, {"7.5"}), range(1, 1, 4, 1), {"A1", "A2"}},
      {"no type is an expression", numbers, rule(std::nullopt, {"$A1>=7.5"}), range(1, 1, 4, 1), {"A3", "A4"}},
      {"$A2>5 from B2 at C4 and C5", anchored, rule("expression", {"=$A2>5"}), range(2, 2, 5, 3), {"C4"}},
      {"texts compare without case", numbers, rule("expression", {R"(="x"="X")"}), range(1, 1, 1, 1), {"A1"}},
      {"a referenced cell is never a boolean", numbers, rule("expression", {"=A1=TRUE"}), range(1, 1, 1, 1), {}},
      {"top10", numbers, rule("top10"), range(1, 1, 4, 1), {}},
      {"aboveAverage", numbers, rule("aboveAverage"), range(1, 1, 4, 1), {}},
      {"timePeriod", numbers, rule("timePeriod", {"TODAY()"}), range(1, 1, 4, 1), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matched(c.sheet, c.rule, c.where), c.want) << c.what;

  // A data bar whose formula is false draws no bar there.
  auto bar = rule("dataBar", {"$A1>5"}, std::nullopt);
  bar.data_bar = xlsx::CfScale{{{"num", "0", true}, {"num", "10", true}}, {argb("FF638EC6")}};
  // 4.9 and 5.0 are not above 5, so their cells get no bar at all rather than one of width 0. 7.5
  // on the scale from 0 to 10 fills 75 percent.
  const auto bars = evaluate(numbers, {xlsx::CfBlock{{range(1, 1, 4, 1)}, {bar}}}).data_bars;
  EXPECT_FALSE(bars.contains("A1"));
  EXPECT_FALSE(bars.contains("A2"));
  ASSERT_TRUE(bars.contains("A3"));
  EXPECT_FLOAT_EQ(bars.at("A3").width_percent, 75.0f);
}

TEST(CondFormatEval, PrioritiesStopIfTrueAndLaterBlocks) {
  xlsx::ReaderSheet sheet;
  sheet.cells = {number_cell(1, 1, 5)};
  auto red = rule("expression", {"TRUE"}, fill_style("FFFF0000"));
  red.priority = 1;
  auto green_bold = rule("expression", {"TRUE"}, fill_style("FF00FF00", true));
  green_bold.priority = 2;
  const auto one = range(1, 1, 1, 1);
  // The rules are listed against their priorities. They apply in ascending priority, each over the
  // last, so green with priority 2 covers red with priority 1.
  auto both = evaluate(sheet, {xlsx::CfBlock{{one}, {green_bold, red}}});
  EXPECT_EQ(both.styles.at("A1").background_color, "#00FF00");
  EXPECT_EQ(both.styles.at("A1").bold, true);
  // Now red ends the chain after itself, so neither the green fill nor the bold font is applied.
  red.stop_if_true = true;
  auto stopped = evaluate(sheet, {xlsx::CfBlock{{one}, {green_bold, red}}});
  EXPECT_EQ(stopped.styles.at("A1").background_color, "#FF0000");
  EXPECT_FALSE(stopped.styles.at("A1").bold);
  // A later block overlays the style field by field and replaces the bar.
  auto bar_rule = rule("dataBar", {}, std::nullopt);
  bar_rule.data_bar = xlsx::CfScale{{{"num", "0", true}, {"num", "10", true}}, {argb("FF112233")}};
  auto wide = bar_rule;
  // With the upper end at 5, the cell's value of 5 fills the whole bar. The first block's scale up
  // to 10 would give 50, so a width of 100 shows that the bar was replaced.
  wide.data_bar->values[1].value = "5";
  auto later =
      evaluate(sheet, {xlsx::CfBlock{{one}, {green_bold, bar_rule}}, xlsx::CfBlock{{one}, {red, wide}}});
  EXPECT_EQ(later.styles.at("A1").background_color, "#FF0000");
  // Bold survives from the first block because the red style sets only a fill.
  EXPECT_EQ(later.styles.at("A1").bold, true);
  EXPECT_EQ(later.data_bars.at("A1"), (DataBarFill{"#112233", 0, 100}));
  // A sqref over empty area, or without start coordinates, gives nothing.
  EXPECT_TRUE(
      evaluate(sheet, {xlsx::CfBlock{{range(5, 5, 9, 9), xlsx::SqrefRange{}}, {red}}}).styles.empty());
}

TEST(CondFormatEval, ScalesBarsAndIcons) {
  xlsx::ReaderSheet sheet;
  for (std::uint32_t r = 1; r <= 9; ++r) sheet.cells.push_back(number_cell(r, 1, r));
  // The negative number and the text sit below the nine plain values, so a test can leave them out
  // by ending its range at row 9.
  sheet.cells.push_back(number_cell(10, 1, -5));
  sheet.cells.push_back(text_cell(11, 1, "n/a"));
  const auto col = range(1, 1, 11, 1);
  auto scale = rule("colorScale", {}, std::nullopt);
  scale.color_scale = xlsx::CfScale{{{"min", {}, true}, {"percentile", "50", true}, {"max", {}, true}},
                                    {argb("FFF8696B"), argb("FFFFEB84"), argb("FF63BE7B")}};
  // Over 1 to 9 the middle percentile is 5, so A5 gets exactly the middle colour, and A1 and A9
  // get the two end colours.
  auto out = evaluate(sheet, {xlsx::CfBlock{{range(1, 1, 9, 1)}, {scale}}});  // 1..9
  EXPECT_EQ(out.styles.at("A5").background_color, "#FFEB84");
  EXPECT_EQ(out.styles.at("A1").background_color, "#F8696B");
  EXPECT_EQ(out.styles.at("A9").background_color, "#63BE7B");
  EXPECT_EQ(out.styles.size(), 9u);
  out = evaluate(sheet, {xlsx::CfBlock{{col}, {scale}}});
  // With -5 in the range the minimum moves, and A10 takes the low colour instead of A1.
  EXPECT_EQ(out.styles.at("A10").background_color, "#F8696B");
  EXPECT_FALSE(out.styles.contains("A11"));  // text is no number
  scale.color_scale->colors.pop_back();      // a colour short: no scale at all
  EXPECT_TRUE(evaluate(sheet, {xlsx::CfBlock{{col}, {scale}}}).styles.empty());

  auto bar = rule("dataBar", {}, std::nullopt);
  // Zero lies in the middle of -10 to 10, at 50 percent. The value -5 reaches from 25 to 50 and 5
  // from 50 to 75, hence the offsets 25 and 50 with a width of 25 each.
  bar.data_bar = xlsx::CfScale{{{"num", "-10", true}, {"num", "10", true}}, {argb("FF638EC6")}};
  // The extension covers only A10 and gives the colour used there for the negative bar; the other
  // cells keep the colour of the rule.
  const xlsx::DataBarExtension negative{{xlsx::CellRange{10, 1, 10, 1}}, "#FF0000"};
  out = evaluate(sheet, {xlsx::CfBlock{{col}, {bar}}}, {negative});
  EXPECT_EQ(out.data_bars.at("A10"), (DataBarFill{"#FF0000", 25, 25}));
  EXPECT_EQ(out.data_bars.at("A5"), (DataBarFill{"#638EC6", 50, 25}));
  bar.formulas = {"$A1>100"};  // a false formula draws no bar
  EXPECT_TRUE(evaluate(sheet, {xlsx::CfBlock{{col}, {bar}}}).data_bars.empty());

  auto icons = rule("iconSet", {}, std::nullopt);
  // Two thresholds do not fit a set of five icons, so they are passed over for even steps of 14 /
  // 5 = 2.8 from the lowest value. The value 1 lies between 0.6 and 3.4 and gets icon 2, and 7 is
  // above 6.2 and gets icon 4. The last two fields are whether the value is shown and whether the
  // order is reversed.
  icons.icon_set = xlsx::CfIconSet{"5Quarters", {{"num", "1", true}, {"formula", "A1", true}}, true, false};
  out = evaluate(sheet, {xlsx::CfBlock{{col}, {icons}}});
  // Evenly spaced from -5 to 9: -5, -2.2, 0.6, 3.4, 6.2.
  EXPECT_EQ(out.icons.at("A1"), (ConditionalIcon{"5Quarters", 2, 5, true}));
  EXPECT_EQ(out.icons.at("A7"), (ConditionalIcon{"5Quarters", 4, 5, true}));
  // A set name that is not known draws no icons.
  icons.icon_set->name = "NoIcons";
  EXPECT_TRUE(evaluate(sheet, {xlsx::CfBlock{{col}, {icons}}}).icons.empty());
  icons.icon_set = xlsx::CfIconSet{
      std::nullopt, {{"percentile", "250", true}, {"min", {}, true}, {"num", "4", false}}, false, true};
  out = evaluate(sheet, {xlsx::CfBlock{{col}, {icons}}});
  // 3TrafficLights1 with thresholds sorted -5, 4 (not gte), 9 (percentile clamped to 100); reversed.
  EXPECT_EQ(out.icons.at("A4"), (ConditionalIcon{"3TrafficLights1", 2, 3, false}));
  EXPECT_EQ(out.icons.at("A5"), (ConditionalIcon{"3TrafficLights1", 1, 3, false}));
  EXPECT_EQ(out.icons.at("A9"), (ConditionalIcon{"3TrafficLights1", 0, 3, false}));
}

TEST(CondFormatEval, MathsExamples) {
  // Halfway between F8 and 63 is 173.5, which rounds up to 174, or AE. The green channel gives
  // 147.5 and so 94, and the blue one is exactly 115, or 73.
  EXPECT_EQ(interpolate_color({0xF8, 0x69, 0x6B}, {0x63, 0xBE, 0x7B}, 0.5), "#AE9473");
  struct Bar {
    double v, m, M;
    DataBarGeometry g;
  };
  // The geometry is the left offset and the width in percent. Values outside the scale are held to
  // its ends. Zero is taken into the scale: for -10 to -2 the axis is at the right end, so -5 runs
  // from 50 to 100. A scale whose ends are equal or swapped fills the whole cell.
  const Bar bars[] = {{25, 0, 100, {0, 25}},   {150, 0, 100, {0, 100}},  {-5, 0, 100, {0, 0}},
                      {25, -50, 50, {50, 25}}, {-25, -50, 50, {25, 25}}, {-5, -10, -2, {50, 50}},
                      {3, 5, 5, {0, 100}},     {3, 6, 5, {0, 100}}};
  for (const auto& b : bars)
    EXPECT_EQ(data_bar_geometry(b.v, b.m, b.M), b.g) << b.v << " " << b.m << " " << b.M;
  const std::vector<double> values = {0, 25, 50, 100};
  EXPECT_EQ(resolve_cfvo("percent", "150", values), 150.0);  // percent is not clamped
  EXPECT_EQ(resolve_cfvo("percentile", "250", values), 100.0);
  // With four values the middle rank is 0.5 * 3 = 1.5, halfway between 25 and 50.
  EXPECT_EQ(resolve_cfvo("percentile", "50", values), 37.5);
  // The text of a threshold has to be a number as it stands; a leading space already makes it
  // unusable.
  EXPECT_EQ(resolve_cfvo("num", " 5", values), std::nullopt);
  EXPECT_EQ(cell_key(0, 0), "A1");
  // Row and column count from 0 here, so column 52 is the 53rd: 2 * 26 + 1, which is written BA.
  EXPECT_EQ(cell_key(9, 52), "BA10");
}

}  // namespace
}  // namespace tarvo::documents

namespace tarvo::documents {
namespace {

// Runs the built dump program in a process of its own with the workbook's path as its only
// argument. Callers look at the exit code, the output and the error text.
testing::ChildResult dump(const std::filesystem::path& book) {
  testing::ChildRun run;
  run.args = {book.string()};
  return testing::run_child(testing::built_program("spreadsheet_preview_dump"), run);
}

TEST(SpreadsheetStylesDoc, DumpLibxlsxwriterWorkbookMatchesItsGolden) {
  test::TempFolder temp("tarvo-styles-dump");
  const auto book = temp.path() / "preview.xlsx";
  test::write_preview_workbook(book);
  const auto dumped = dump(book);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const std::filesystem::path golden =
      std::filesystem::path(TARVO_SOURCE_DIR) / "tests/documents/xlsx/golden/preview_workbook.json";
  // When this variable is set, the golden file is rewritten before it is compared, so the
  // comparison then passes by itself. The checks on status and warnings below still apply in such
  // a run.
  if (std::getenv("TARVO_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << dumped.out;
  EXPECT_EQ(dumped.out, test::read_file(golden));
  const auto json = nlohmann::json::parse(dumped.out);
  EXPECT_EQ(json["status"], "complete");
  EXPECT_EQ(json["warnings"], nlohmann::json::array());
}

TEST(SpreadsheetStylesDoc, DumpOneUnrenderedRuleMakesItPartial) {
  test::TempFolder temp("tarvo-styles-dump");
  const auto book = temp.path() / "yesterday.xlsx";
  // The workbook differs from the plain one by a rule on time periods, which the preview does not
  // draw. That one rule has to turn the status to partial and name its sheet.
  test::write_preview_workbook(book, {.with_time_period = true, .long_rows = 10});
  const auto json = nlohmann::json::parse(dump(book).out);
  EXPECT_EQ(json["status"], "partial");
  EXPECT_EQ(json["warnings"],
            nlohmann::json::parse(R"([{"category":"conditional-format","message":)"
                                  R"("Conditional formatting rule 'timePeriod' is not rendered",)"
                                  R"("sheet":"Rules"}])"));
}

// A sheet ranking its numbers twice each way: nothing drawn, and the styles document says so once per type,
// in the order of the type names.
TEST(CondFormatAsSpecified, SheetWithTopAndAverageRulesWarnsTwice) {
  test::TempFolder temp("tarvo-styles-dump");
  const auto book = temp.path() / "ranked.xlsx";
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    ASSERT_NE(wb, nullptr);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Ranks");
    lxw_format* fill = workbook_add_format(wb);
    // libxlsxwriter takes colours as red, green and blue in one number, and its rows and columns
    // count from 0, so the loop below fills A1 to B10.
    format_set_bg_color(fill, 0xFFC7CE);
    for (int r = 0; r < 10; ++r) {
      worksheet_write_number(ws, r, 0, r + 1, nullptr);
      worksheet_write_number(ws, r, 1, r + 1, nullptr);
    }
    // The braces set every option not named here to zero, so no stray value reaches the library.
    lxw_conditional_format top{};
    top.type = LXW_CONDITIONAL_TYPE_TOP;
    top.value = 3;
    top.format = fill;
    worksheet_conditional_format_range(ws, 0, 0, 9, 0, &top);
    // The copy keeps the value and the format. In the file both top and bottom rules are of the
    // type top10, and both average rules are of the type aboveAverage, so four rules lead to just
    // two warnings.
    lxw_conditional_format bottom = top;
    bottom.type = LXW_CONDITIONAL_TYPE_BOTTOM;
    worksheet_conditional_format_range(ws, 0, 1, 9, 1, &bottom);
    lxw_conditional_format above{};
    above.type = LXW_CONDITIONAL_TYPE_AVERAGE;
    above.criteria = LXW_CONDITIONAL_CRITERIA_AVERAGE_ABOVE;
    above.format = fill;
    worksheet_conditional_format_range(ws, 0, 0, 9, 0, &above);
    lxw_conditional_format below = above;
    below.criteria = LXW_CONDITIONAL_CRITERIA_AVERAGE_BELOW;
    worksheet_conditional_format_range(ws, 0, 1, 9, 1, &below);
    // Closing is what writes the file and frees the workbook with its sheet and format, so it has
    // to happen before the dump, and none of these pointers may be used afterwards.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  const auto dumped = dump(book);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const auto json = nlohmann::json::parse(dumped.out);
  EXPECT_EQ(json["status"], "partial");
  EXPECT_EQ(json["warnings"],
            nlohmann::json::parse(R"([{"category":"conditional-format","message":)"
                                  R"("Conditional formatting rule 'aboveAverage' is not rendered","sheet":"Ranks"},)"
                                  R"({"category":"conditional-format","message":)"
                                  R"("Conditional formatting rule 'top10' is not rendered","sheet":"Ranks"}])"));
  const auto doc = build_spreadsheet_preview(book);
  ASSERT_TRUE(doc) << doc.error().message();
  // A sheet without drawn rules may have no entry or an empty one; both mean the same here.
  const auto styles = doc->conditional_styles.find("Ranks");
  EXPECT_TRUE(styles == doc->conditional_styles.end() || styles->second.empty());
}

TEST(SpreadsheetStylesDoc, DumpDamagedWorkbookPartIsUnavailable) {
  test::TempFolder temp("tarvo-styles-dump");
  const auto book = temp.path() / "damaged.xlsx";
  // The workbook part ends inside a tag, while the other parts are well formed, so the failure
  // comes from that one part.
  std::ofstream(book, std::ios::binary)
      << test::make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"A\""},
                         {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                         {"xl/worksheets/sheet1.xml", "<worksheet/>"}});
  const auto dumped = dump(book);
  // A damaged workbook is still a normal result for the program: it exits with 0 and describes the
  // failure in its JSON.
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const auto json = nlohmann::json::parse(dumped.out);
  EXPECT_EQ(json["status"], "unavailable");
  EXPECT_EQ(json["sheets"], nlohmann::json::array());
  // The diagnostics are present with zero values, so a reader of the JSON finds the same fields as
  // in a good document.
  EXPECT_EQ(
      json["formulaDiagnostics"],
      nlohmann::json::parse(R"({"formulaCount":0,"manualCalculation":false,"missingCachedResultCount":0,)"
                            R"("recalculateOnOpen":false})"));
  ASSERT_EQ(json["warnings"].size(), 2u);
  EXPECT_EQ(json["warnings"][0]["category"], "style-parse");
  EXPECT_EQ(json["warnings"][0]["message"].get<std::string>().rfind("Cannot read spreadsheet preview: ", 0),
            0u);
  EXPECT_EQ(json["warnings"][1]["category"], "ooxml-static-style-parse");
}

TEST(SpreadsheetStylesDoc, AssemblyFromADocument) {
  SpreadsheetPreviewDocument doc;
  xlsx::CellStyle bold;
  bold.bold = true;
  xlsx::CellStyle red;
  red.background_color = "#FF0000";
  // There is just one style, index 0. The indices 5 and 7 used below therefore point past the list
  // and must be ignored.
  doc.styles = {bold};
  SheetPreview plain;
  plain.name = "Plain";
  SheetPreview s;
  s.name = "S";
  // Position 0 stands for row 1. Row 2 has no style, and row 3 refers to one that does not exist,
  // so only row 1 may appear in the result.
  s.row_styles = {0u, std::nullopt, 5u};
  s.column_styles = {std::nullopt, 0u};
  s.row_count = 3;
  s.column_count = 2;
  s.frozen_rows = 1;
  doc.sheets = {s, plain};
  // The first cell has rich text and an invalid style index, the second a valid index and no text.
  // Their positions count from 0, so they come out as A1 and B2.
  doc.cells["S"] = {PreviewCell{std::vector<RichTextRun>{{"x", bold}}, 0, 0, 7u}, PreviewCell{{}, 1, 1, 0u}};
  xlsx::AlignmentRecord centred;
  centred.horizontal = "center";
  // C9 and column 7 lie outside the three rows and two columns of the sheet, and no preview cell
  // stands behind them. The references alone have to bring them into the result.
  doc.alignment_references["S"].cells["C9"] = centred;
  doc.alignment_references["S"].rows[1] = centred;
  doc.static_style_references["S"].cells["C9"] = red;
  doc.static_style_references["S"].columns[7] = red;
  // An empty set and a missing one are different: the empty set gives an empty object in the JSON,
  // while a sheet without an entry has no such field, as the end of the test shows.
  doc.explicit_cells["S"] = {};
  doc.explicit_cells["Plain"] = {"A1"};
  doc.conditional_styles["S"].overlay(1, 1, red);
  const auto preview = assemble_styles_preview(doc);
  EXPECT_EQ(preview.status, "complete");
  ASSERT_EQ(preview.sheets.size(), 2u);
  const auto& out = preview.sheets[0];
  EXPECT_FALSE(out.cells.contains("A1"));  // its style index is past the list; its runs stay
  EXPECT_EQ(out.rich_text.at("A1").at(0).text, "x");
  EXPECT_EQ(out.cells.at("B2"), bold);
  // The red fill and the centring come from two separate sources and have to end up in one style.
  xlsx::CellStyle both = red;
  both.horizontal = "center";
  EXPECT_EQ(out.cells.at("C9"), both);  // started from an empty style
  xlsx::CellStyle bold_centred = bold;
  bold_centred.horizontal = "center";
  // Row 1 joins its indexed bold style with the alignment reference. The keys count from 1, unlike
  // the positions in row_styles.
  EXPECT_EQ(out.rows, (std::map<std::uint32_t, xlsx::CellStyle>{{1, bold_centred}}));
  EXPECT_EQ(out.columns, (std::map<std::uint32_t, xlsx::CellStyle>{{2, bold}, {7, red}}));
  EXPECT_EQ(out.frozen_rows, 1u);
  EXPECT_EQ(out.conditional_styles.at("A1"), red);
  const auto json = styles_preview_json(preview);
  EXPECT_EQ(json["sheets"][0]["explicitCells"], nlohmann::json::object());
  EXPECT_EQ(json["sheets"][1]["explicitCells"], nlohmann::json::parse(R"({"A1":true})"));
  EXPECT_EQ(to_json_text(json["sheets"][0]["rows"]), R"({"1":{"bold":true,"horizontal":"center"}})");
  // A single warning is enough to make the status partial, even one that names no sheet.
  doc.warnings.push_back({"gradient-fill", "approximated", std::nullopt, std::nullopt});
  doc.explicit_cells.erase("S");
  const auto partial = assemble_styles_preview(doc);
  EXPECT_EQ(partial.status, "partial");
  EXPECT_FALSE(styles_preview_json(partial)["sheets"][0].contains("explicitCells"));
}

}  // namespace
}  // namespace tarvo::documents
