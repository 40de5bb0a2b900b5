/*
 * Tests the XLSX extension parser from its small XML readers up to whole workbook files.
 * String-level tests feed XML to the readers for formulas, conditional formatting, styles and cell
 * references. The fixture zips parts into temporary workbooks, so that parse_xlsx_extensions can
 * run the full path through workbook, relationships, styles and sheets. Two kinds of failure are
 * kept apart: a broken workbook or relationships part aborts the parse, while a broken sheet or
 * missing styles part only adds warnings. The last test runs a separate dump program and compares
 * its output with a golden file.
 */
#include "documents/xlsx/extensions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "documents/office_fixtures.h"
#include "documents/xlsx/extensions_workbook.h"
#include "documents/xlsx/package.h"
#include "plugin/skill/zip_reader.h"
#include "support/child_process.h"
#include "tarvo_build_paths.h"

namespace tarvo::documents::xlsx {
namespace {

using Counts = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(XlsxFormulaDiagnostics, CalculationProperties) {
  struct Case {
    const char* xml;
    bool manual;
    bool recalculate;
  };
  // MANUAL and TRUE match whatever their case, but a flag written as yes does not count.
  // Recalculation on open follows from calcCompleted="0", fullCalcOnLoad or forceFullCalc. A
  // namespace prefix on the element makes no difference. In the last case the mismatched end tag
  // comes before calcPr, so the defaults stay.
  const Case cases[] = {
      {R"(<workbook><calcPr calcMode="Manual"/></workbook>)", true, false},
      {R"(<workbook><calcPr calcMode="MANUAL" calcCompleted="0"/></workbook>)", true, true},
      {R"(<workbook><calcPr calcMode="auto" calcCompleted="1"/></workbook>)", false, false},
      {R"(<workbook><calcPr fullCalcOnLoad="TRUE"/></workbook>)", false, true},
      {R"(<workbook><calcPr fullCalcOnLoad="yes"/></workbook>)", false, false},
      {R"(<workbook><calcPr forceFullCalc="1"/></workbook>)", false, true},
      {R"(<workbook><calcPr/><calcPr calcMode="manual"/></workbook>)", false, false},  // only the first
      {R"(<workbook><x:calcPr calcMode="manual"></x:calcPr></workbook>)", true, false},
      {R"(<workbook><sheets/></workbook>)", false, false},
      {R"(<workbook><a></b><calcPr calcMode="manual"/></workbook>)", false, false},  // a read error first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    FormulaDiagnostics d;
    read_calculation_properties(c.xml, d);
    EXPECT_EQ(d.manual_calculation, c.manual);
    EXPECT_EQ(d.recalculate_on_open, c.recalculate);
  }
}

TEST(XlsxFormulaDiagnostics, FormulaCells) {
  // Each pair is formulas found, then formulas without a cached result. In the first case A1 has
  // no v element and counts as missing, A2 has an empty one, which is enough, and A3 has no
  // formula: {2, 1}. A shared formula counts in each cell that refers to it, even without text.
  const std::pair<const char*, Counts> cases[] = {
      {R"(<sheetData><row><c r="A1"><f>1+1</f></c><c r="A2"><f>2</f><v/></c><c r="A3"><v>3</v></c></row></sheetData>)",
       Counts({2, 1})},
      {R"(<sheetData><c r="A1"><f t="shared" si="0"/><v>1</v></c><c r="A2"><f t="shared" si="0"/></c></sheetData>)",
       Counts({2, 1})},
      {R"(<sheetData><f>outside</f><c r="A1"/></sheetData>)", Counts({0, 0})},
      {R"(<sheetData><c r="A1"><f>1</f></c><c r="A2"><f>)", std::nullopt},  // breaks off: nothing counts
  };
  for (const auto& [xml, want] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(count_formula_cells(xml), want);
  }
  FormulaDiagnostics d;
  d.formula_count = 4294967290u;
  // The sum stops at the 32-bit maximum: 4294967290 + 10 is 4294967300, five past the limit, and
  // would otherwise wrap to 4.
  add_formula_counts(d, {10, 3});
  EXPECT_EQ(d.formula_count, 4294967295u);
  EXPECT_EQ(d.missing_cached_result_count, 3u);
}

std::vector<PassWarning> audit(const std::string& body) {
  return audit_conditional_formatting("<worksheet>" + body + "</worksheet>");
}

TEST(XlsxCondFormatAudit, RuleTypesAndIconSets) {
  // timePeriod appears twice yet is reported once, and so are the custom icon sets. cellIs and a
  // rule with no type draw nothing. The formula threshold inside the data bar is ignored; the one
  // in the icon set triggers the last warning.
  const auto warnings = audit(
      R"(<conditionalFormatting sqref="A1"><cfRule type="timePeriod"/><cfRule type="containsBlanks"/><cfRule type="timePeriod"/>)"
      R"(<cfRule type="top10"/><cfRule type="aboveAverage"/>)"
      R"(<cfRule type="DataBar"/><cfRule type="cellIs"/><cfRule/></conditionalFormatting>)"
      R"(<conditionalFormatting sqref="B1"><cfRule type="dataBar"><dataBar><cfvo type="formula" val="1"/></dataBar></cfRule>)"
      R"(</conditionalFormatting><extLst><x14:conditionalFormattings><x14:conditionalFormatting><x14:cfRule type="iconSet">)"
      R"(<x14:iconSet custom="1"><x14:cfvo type="formula"/></x14:iconSet></x14:cfRule><x14:cfRule type="iconSet">)"
      R"(<x14:iconSet custom="1"/></x14:cfRule></x14:conditionalFormatting></x14:conditionalFormattings></extLst>)");
  // Rule types sort by byte value, so the capital D puts DataBar before aboveAverage. The icon set
  // warnings follow them.
  const std::vector<PassWarning> want = {
      {"conditional-format", "Conditional formatting rule 'DataBar' is not rendered"},
      {"conditional-format", "Conditional formatting rule 'aboveAverage' is not rendered"},
      {"conditional-format", "Conditional formatting rule 'containsBlanks' is not rendered"},
      {"conditional-format", "Conditional formatting rule 'timePeriod' is not rendered"},
      {"conditional-format", "Conditional formatting rule 'top10' is not rendered"},
      {"conditional-icon-custom",
       "Custom conditional-format icon sets are not rendered by the native spreadsheet preview"},
      {"conditional-icon-formula-threshold",
       "Formula thresholds in conditional-format icon sets are approximated by the native spreadsheet "
       "preview"},
  };
  EXPECT_EQ(warnings, want);
  // The value yes does not make an icon set custom, and a cfvo counts only inside an icon set.
  EXPECT_TRUE(
      audit(R"(<cfRule type="iconSet"><iconSet custom="yes"/></cfRule><cfvo type="formula"/>)").empty());
  // The top10 rule was read before the XML broke off, yet it is not reported: a failed audit
  // returns its one warning and discards what it found.
  const auto broken = audit_conditional_formatting(R"(<worksheet><cfRule type="top10"/><sheetData>)");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].first, "conditional-format-audit");
  EXPECT_EQ(broken[0].second.rfind("Cannot audit conditional formatting: ", 0), 0u);
}

// The audit's list of edge cases: which rules and icon sets draw a warning, and how many.
TEST(CondFormatAsSpecified, AuditEdgeCases) {
  const PassWarning above{"conditional-format", "Conditional formatting rule 'aboveAverage' is not rendered"};
  const PassWarning top{"conditional-format", "Conditional formatting rule 'top10' is not rendered"};
  const PassWarning wrong_case{"conditional-format", "Conditional formatting rule 'DataBar' is not rendered"};
  const PassWarning custom{"conditional-icon-custom",
                           "Custom conditional-format icon sets are not rendered by the native spreadsheet preview"};
  const PassWarning formula{"conditional-icon-formula-threshold",
                            "Formula thresholds in conditional-format icon sets are approximated by the native "
                            "spreadsheet preview"};
  const auto block = [](const std::string& rules) {
    return R"(<conditionalFormatting sqref="A1:A10">)" + rules + "</conditionalFormatting>";
  };
  const std::string custom_icons =
      R"(<extLst><x14:conditionalFormattings><x14:conditionalFormatting><x14:cfRule type="iconSet">)"
      R"(<x14:iconSet custom="1"/></x14:cfRule><x14:cfRule type="iconSet"><x14:iconSet custom="1"/></x14:cfRule>)"
      R"(</x14:conditionalFormatting></x14:conditionalFormattings></extLst>)";
  // The first case spreads two unrendered types over two blocks and expects one warning per type,
  // not per rule or block. The long list of types ends with a rule that has none, and expects no
  // warning. The final case fixes the order across kinds: rule types, custom icons, formula
  // thresholds.
  const std::pair<std::string, std::vector<PassWarning>> cases[] = {
      {block(R"(<cfRule type="top10" rank="3"/><cfRule type="aboveAverage"/>)") +
           block(R"(<cfRule type="top10" bottom="1" rank="2"/><cfRule type="aboveAverage" aboveAverage="0"/>)"),
       {above, top}},
      {block(R"(<cfRule type="DataBar"/><cfRule type="dataBar"/>)"), {wrong_case}},
      {block(R"(<cfRule type="cellIs"/><cfRule type="containsText"/><cfRule type="notContainsText"/>)"
             R"(<cfRule type="beginsWith"/><cfRule type="endsWith"/><cfRule type="duplicateValues"/>)"
             R"(<cfRule type="uniqueValues"/><cfRule type="expression"/><cfRule type="colorScale"/>)"
             R"(<cfRule type="dataBar"/><cfRule type="iconSet"/><cfRule/>)"),
       {}},
      {custom_icons, {custom}},
      {block(R"(<cfRule type="dataBar"><dataBar><cfvo type="formula" val="A1"/></dataBar></cfRule>)"), {}},
      {block(R"(<cfRule type="iconSet"><iconSet><cfvo type="formula" val="A1"/></iconSet></cfRule>)"), {formula}},
      {block(R"(<cfRule type="top10"/><cfRule type="iconSet"><iconSet><cfvo type="formula"/></iconSet></cfRule>)") +
           custom_icons,
       {top, custom, formula}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(audit(body), want) << body;

  // Broken XML: one audit warning and one data bar warning, nothing else.
  const std::string broken = R"(<worksheet><conditionalFormatting sqref="A1"><cfRule type="top10"/><sheetData>)";
  const auto warned = audit_conditional_formatting(broken);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].first, "conditional-format-audit");
  // On the same input this reader returns an error instead of a warning list; in a whole workbook
  // such a sheet gets a data-bar-parse warning.
  const auto bars = read_data_bar_extensions(broken);
  ASSERT_FALSE(bars);
  EXPECT_EQ(bars.error().message().rfind("Cannot parse XLSX data bar extensions: ", 0), 0u);
}

TEST(XlsxCondFormatAudit, DataBarExtensions) {
  const std::string block =
      R"(<x14:conditionalFormatting><x14:cfRule type="dataBar"><x14:dataBar>{COLOR}</x14:dataBar></x14:cfRule>)"
      R"(<xm:sqref>{REF}</xm:sqref></x14:conditionalFormatting>)";
  const auto sheet = [&](const std::string& color, const std::string& ref) {
    // 7 and 5 are the lengths of {COLOR} and {REF}, so renaming a placeholder means changing its
    // number too.
    std::string b = block;
    b.replace(b.find("{COLOR}"), 7, color);
    b.replace(b.find("{REF}"), 5, ref);
    return "<worksheet><conditionalFormatting sqref=\"A1:A10\"><cfRule "
           "type=\"dataBar\"/></conditionalFormatting>"
           "<extLst><x14:conditionalFormattings>" +
           b + "</x14:conditionalFormattings></extLst></worksheet>";
  };
  auto bars = read_data_bar_extensions(sheet(R"(<x14:negativeFillColor rgb="FFFF0000"/>)", "A1:A10 C2"));
  ASSERT_TRUE(bars) << bars.error().message();
  ASSERT_EQ(bars->size(), 1u);
  EXPECT_EQ((*bars)[0].negative_fill_color, "#FF0000");
  // A range is first row, first column, last row, last column, counted from 1: A1:A10 gives {1, 1,
  // 10, 1} and the single cell C2 gives {2, 3, 2, 3}.
  EXPECT_EQ((*bars)[0].ranges, (std::vector<CellRange>{{1, 1, 10, 1}, {2, 3, 2, 3}}));
  // An extension without a usable colour or range is dropped silently and is no error. A colour
  // given by theme number is not usable here, nor is one written as a start and end tag pair.
  const std::string nothing[] = {
      sheet("", "A1:A10"),
      sheet(R"(<x14:negativeFillColor rgb="FFFF0000"/>)", "junk"),
      sheet(R"(<x14:negativeFillColor rgb="FFFF0000"></x14:negativeFillColor>)", "A1"),
      sheet(R"(<x14:negativeFillColor theme="4"/>)", "A1"),
  };
  for (const auto& xml : nothing) {
    SCOPED_TRACE(xml);
    auto none = read_data_bar_extensions(xml);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto broken = read_data_bar_extensions("<worksheet><conditionalFormatting>");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("Cannot parse XLSX data bar extensions: ", 0), 0u);
  // The byte 0xFF never occurs in UTF-8. Text that cannot be decoded is an error, unlike the word
  // junk above, which decodes but names no range.
  auto undecodable = read_data_bar_extensions(sheet(R"(<x14:negativeFillColor rgb="FFFF0000"/>)", "A1 \xff"));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message().rfind("Cannot decode data bar range: ", 0), 0u);
}

// Gives a test a temporary folder and writes parts into it as numbered workbooks. GoogleTest
// builds a new fixture object for each test, so the numbering starts again each time.
class XlsxPackageParse : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::vector<test::ZipItem>& items) {
    // The counter rises on each call, so a test may write several workbooks, as Aborts does,
    // without overwriting an earlier one.
    const auto path = temp_.path() / ("book" + std::to_string(++count_) + ".xlsx");
    std::ofstream(path, std::ios::binary) << test::make_zip(items);
    return path;
  }
  test::TempFolder temp_{"tarvo-xlsx-ext"};
  int count_ = 0;
};

TEST_F(XlsxPackageParse, TargetsAndRelationshipParts) {
  // Relative targets start from the folder of the source part, here xl/, while one or more leading
  // slashes mean the package root. Backslashes count as slashes. Steps above the root are ignored,
  // so ../../../a.xml ends at a.xml.
  const std::pair<const char*, const char*> targets[] = {
      {"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"/xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"//xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
      {"../xl/./worksheets/sheet3.xml", "xl/worksheets/sheet3.xml"},
      {"..\\xl\\worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"../../../a.xml", "a.xml"},
  };
  for (const auto& [target, want] : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(resolve_relationship_target("xl/workbook.xml", target), want);
  }
  EXPECT_EQ(resolve_relationship_target("xl/worksheets/sheet1.xml", "../drawings/drawing1.xml"),
            "xl/drawings/drawing1.xml");
  EXPECT_EQ(relationships_part_name("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_EQ(relationships_part_name("workbook.xml"), "_rels/workbook.xml.rels");
  // rId2 has no target and is skipped. The second rId1 replaces the first one whole, so the type
  // t/drawing is gone as well instead of being merged in.
  auto rels = read_relationships(
      R"(<Relationships><Relationship Id="rId1" Type="t/drawing" Target="a.xml"/><Relationship Id="rId2"/>)"
      R"(<Relationship Id="rId1" Target="b.xml"/></Relationships>)");
  ASSERT_TRUE(rels);
  ASSERT_EQ(rels->size(), 1u);
  EXPECT_EQ(rels->at("rId1").target, "b.xml");
  EXPECT_EQ(rels->at("rId1").type, "");
}

// Lost names rId9, which has no relationship, and is reported. NoId has a plain id instead of r:id
// and is passed over without a warning. Broken uses rId3, whose sheet the next test cuts short.
const char* kWorkbook =
    R"(<workbook xmlns:r="r"><calcPr calcMode="manual"/><sheets><sheet name="One" sheetId="1" r:id="rId1"/>)"
    R"(<sheet name="Hidden" state="hidden" sheetId="2" r:id="rId2"/><sheet name="Lost" r:id="rId9"/>)"
    R"(<sheet name="NoId" sheetId="4" id="rId1"/><sheet name="Broken" r:id="rId3"/></sheets></workbook>)";
const char* kWorkbookRels =
    R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/><Relationship Id="rId3" Target="..\xl\worksheets\sheet3.xml"/></Relationships>)";

TEST_F(XlsxPackageParse, SheetsInOrderWithTheirWarnings) {
  const auto path = write({
      {"xl/workbook.xml", kWorkbook},
      {"xl/_rels/workbook.xml.rels", kWorkbookRels},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet><sheetData><row><c r="A1"><f>1</f></c></row></sheetData><conditionalFormatting sqref="A1">)"
       R"(<cfRule type="timePeriod"/></conditionalFormatting></worksheet>)"},
      {"xl/worksheets/sheet2.xml",
       R"(<worksheet><sheetData><c r="B2"><f>2</f><v>2</v></c></sheetData></worksheet>)"},
      {"xl/worksheets/sheet3.xml", R"(<worksheet><sheetData><c r="A1"><f>1</f></c>)"},
  });
  auto ext = parse_xlsx_extensions(path);
  ASSERT_TRUE(ext) << ext.error().message();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& w : ext->warnings) seen.emplace_back(w.sheet.value_or("-"), w.category);
  // Sheets come in workbook order, and within a sheet the order of warnings is fixed. The cut-off
  // part behind Broken draws five warnings, one from each pass that fails on it, and none of them
  // ends the parse. Hidden is read without trouble and so does not appear.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"-", "alignment-style-parse"},  // no styles part
      {"One", "conditional-format"},          {"Lost", "worksheet-relationship"},
      {"Broken", "conditional-format-audit"}, {"Broken", "data-bar-parse"},
      {"Broken", "cell-style-reference"},     {"Broken", "alignment-reference"},
      {"Broken", "static-style-reference"},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ext->warnings[0].message, "Cannot read XLSX entry 'xl/styles.xml': no such entry");
  EXPECT_EQ(ext->warnings[2].message, "Missing worksheet relationship 'rId9'");
  // The failed sheet still gets an entry for explicit cells, though an empty one, but none at all
  // for style references.
  EXPECT_TRUE(ext->explicit_cells.at("Broken").empty());
  EXPECT_EQ(ext->static_style_references.count("Broken"), 0u);
  EXPECT_EQ(ext->static_style_references.count("One"), 1u);
  // Two formulas, from One and Hidden, and only the one in One lacks a cached value. The formula
  // in Broken is left out, since a sheet that breaks off yields no counts.
  EXPECT_EQ(ext->formula_diagnostics, (FormulaDiagnostics{2, 1, true, false}));
}

TEST_F(XlsxPackageParse, Aborts) {
  std::ofstream(temp_.path() / "text.xlsx") << "not a zip";
  // The real part holds more than 5000 bytes, but the archive is then made to declare 100, so the
  // read must notice the difference.
  std::string past = test::make_zip({{"xl/workbook.xml", std::string(5000, ' ') + kWorkbook},
                                     {"xl/_rels/workbook.xml.rels", kWorkbookRels}});
  test::set_declared_size(past, "xl/workbook.xml", 100);
  const auto lying = temp_.path() / "lying.xlsx";
  std::ofstream(lying, std::ios::binary) << past;
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  // Errors are compared as prefixes, because details from the XML parser may follow. A missing
  // workbook part ends the parse, whereas the missing styles part in the test above gave only a
  // warning.
  const Case cases[] = {
      {temp_.path() / "missing.xlsx", "Cannot open XLSX extensions: No such file or directory"},
      {temp_.path() / "text.xlsx", "Cannot read XLSX extensions: not a zip archive"},
      {write({{"xl/_rels/workbook.xml.rels", kWorkbookRels}}),
       "Cannot read XLSX entry 'xl/workbook.xml': no such entry"},
      {write({{"xl/workbook.xml", "<workbook><sheets></workbook>"},
              {"xl/_rels/workbook.xml.rels", kWorkbookRels}}),
       "Cannot parse workbook sheets: "},
      {write({{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", "<Relationships>"}}),
       "Cannot parse workbook relationships: "},
      {lying, "Cannot read XLSX entry 'xl/workbook.xml': data size differs from the recorded size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto ext = parse_xlsx_extensions(c.path);
    ASSERT_FALSE(ext);
    EXPECT_EQ(ext.error().message().rfind(c.error, 0), 0u) << ext.error().message();
  }
}

TEST_F(XlsxPackageParse, EntryReaderBounds) {
  // One byte over the limit is enough to be refused.
  const std::string big(kPackageEntryLimit + 1, ' ');
  const auto path = write({{"xl/big.xml", big}, {"xl/ok.xml", "<ok/>"}});
  auto archive = plugin::skill::ZipReader::open(path);
  ASSERT_TRUE(archive);
  auto too_large = read_package_entry(**archive, "xl/big.xml");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "XLSX entry 'xl/big.xml' is too large");
  EXPECT_EQ(read_package_entry(**archive, "xl/ok.xml").value_or("?"), "<ok/>");
  EXPECT_EQ(read_package_entry(**archive, "XL/ok.xml").error().message(),
            "Cannot read XLSX entry 'XL/ok.xml': no such entry");
}

// Fills by index: 0 none, 1 gray125, 2 a gradient, 3 solid red. Border 1 is the diagonal one.
// Cells refer to the four formats in cellXfs by number: 2 is red and centred, 3 is bold with an
// empty alignment. The tests depend on these positions, so an element added in front shifts their
// meaning.
const char* kStyles =
    R"(<styleSheet><fonts><font><b/></font></fonts><fills><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill><fill><gradientFill><stop position="0"/></gradientFill></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill></fill></fills>)"
    R"(<borders><border/><border diagonalUp="1"><diagonal style="thin"/></border></borders>)"
    R"(<cellStyleXfs><xf fillId="2"/></cellStyleXfs><cellXfs><xf fillId="0"/><xf fillId="1" borderId="0"/>)"
    R"(<xf fillId="3"><alignment horizontal="center"/></xf><xf fontId="0"><alignment/></xf></cellXfs></styleSheet>)";

TEST(XlsxStyleReferences, StyleAudit) {
  const auto names = [](const std::vector<PassWarning>& w) {
    std::vector<std::string> out;
    for (const auto& [category, message] : w) out.push_back(category);
    return out;
  };
  // The gradient is used only by a named style and the diagonal border by no cell format.
  EXPECT_EQ(names(audit_styles(kStyles)), (std::vector<std::string>{"pattern-fill"}));
  std::string all = kStyles;
  // Points the first cell format at the gradient fill and the diagonal border, so both now count.
  // 16 is the length of the replaced text.
  all.replace(all.find(R"(<xf fillId="0"/>)"), 16, R"(<xf fillId="2" borderId="1"/>)");
  EXPECT_EQ(names(audit_styles(all)),
            (std::vector<std::string>{"gradient-fill", "pattern-fill", "diagonal-border"}));
  // Drops everything from the borders on and leaves the root element open. The audit reports the
  // break but, unlike the conditional formatting audit, keeps the findings from what it could
  // read.
  const std::string cut = std::string(kStyles).substr(0, std::string(kStyles).find("<borders>"));
  EXPECT_EQ(names(audit_styles(cut + R"(<cellXfs><xf fillId="1"/></cellXfs>)")),
            (std::vector<std::string>{"style-audit", "pattern-fill"}));
}

TEST(XlsxStyleReferences, WorksheetReferences) {
  auto alignments = read_alignment_list(kStyles);
  ASSERT_TRUE(alignments);
  ASSERT_EQ(alignments->size(), 4u);
  EXPECT_EQ((*alignments)[2].horizontal, "center");
  EXPECT_EQ((*alignments)[3], AlignmentRecord{});
  auto styles = read_static_styles(kStyles, ThemeColors{});
  ASSERT_TRUE(styles);
  // The cells try out style numbers: +2 is read as 2, while -1 and 2a are not accepted and 99 is
  // past the four formats. E2 has no style at all.
  const std::string sheet =
      R"(<worksheet><sheetViews><sheetView><pane xSplit="2.6" state="frozen"/><pane xSplit="9" ySplit="9" state="split"/>)"
      R"(</sheetView></sheetViews><cols><col min="3" max="5" style="2"/><col min="5" max="3" style="2"/>)"
      R"(<col min="16383" max="4294967295" style="2"/></cols><sheetData><row r="2" s="2"><c r="A2" s="+2"/>)"
      R"(<c r="B2" s="-1"/><c r="C2" s="2a"/><c r="D2" s="3"/><c r="E2"/><c r="F2" s="99"/></row></sheetData></worksheet>)";
  auto cells = read_explicit_cells(sheet);
  ASSERT_TRUE(cells);
  // Explicit means that a style attribute is present, whatever its value, so B2, C2 and F2 are in
  // and only E2 is out.
  EXPECT_EQ(*cells, (std::set<std::string>{"A2", "B2", "C2", "D2", "F2"}));
  auto aligned = read_alignment_references(sheet, *alignments);
  ASSERT_TRUE(aligned);
  std::vector<std::uint32_t> columns;
  for (const auto& [c, r] : aligned->columns) columns.push_back(c);
  // The range 3 to 5 is expanded to single columns. The one reaching 4294967295 is cut at 16384,
  // the last column XLSX allows.
  EXPECT_EQ(columns, (std::vector<std::uint32_t>{3, 4, 5, 16383, 16384}));
  EXPECT_EQ(aligned->rows.count(2), 1u);
  std::vector<std::string> aligned_cells;
  for (const auto& [c, r] : aligned->cells) aligned_cells.push_back(c);
  EXPECT_EQ(aligned_cells, (std::vector<std::string>{"A2"}));  // D2's format has an empty alignment
  auto refs = read_static_style_references(sheet, *styles);
  ASSERT_TRUE(refs);
  // The split of 2.6 is rounded to 3. The second pane is not frozen, so its two values of 9 must
  // not replace these.
  EXPECT_EQ(refs->frozen_columns, 3u);
  EXPECT_EQ(refs->frozen_rows, 0u);
  std::vector<std::string> styled;
  for (const auto& [c, s] : refs->cells) styled.push_back(c);
  // D2 appears here though it has no alignment: its format brings the bold font. Cells with
  // unusable numbers are left out without an error.
  EXPECT_EQ(styled, (std::vector<std::string>{"A2", "D2"}));
  EXPECT_EQ(refs->cells.at("A2").background_color, "#FF0000");
  EXPECT_EQ(refs->columns.size(), 5u);
  // The unclosed c element must make all three readers fail instead of returning partial results.
  for (auto pass : {read_explicit_cells("<worksheet><c>").has_value(),
                    read_alignment_references("<worksheet><c>", *alignments).has_value(),
                    read_static_style_references("<worksheet><c>", *styles).has_value()})
    EXPECT_FALSE(pass);
}

TEST_F(XlsxPackageParse, LibxlsxwriterWorkbookDumpMatchesItsGolden) {
  const auto book = temp_.path() / "extensions.xlsx";
  test::write_extensions_workbook(book);
  testing::ChildRun run;
  run.args = {book.string()};
  const auto dumped = testing::run_child(testing::built_program("xlsx_extensions_dump"), run);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const std::filesystem::path golden =
      std::filesystem::path(TARVO_SOURCE_DIR) / "tests/documents/xlsx/golden/extensions_workbook.json";
  // With the variable set, the golden file is rewritten and closed before the next line reads it,
  // so that comparison then passes for whatever the program printed.
  if (std::getenv("TARVO_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << dumped.out;
  EXPECT_EQ(dumped.out, test::read_file(golden));

  std::ofstream(temp_.path() / "text.xlsx") << "not a workbook";
  // On refusal the message goes to standard error, standard output stays empty and the exit code
  // is 1.
  run.args = {(temp_.path() / "text.xlsx").string()};
  const auto refused = testing::run_child(testing::built_program("xlsx_extensions_dump"), run);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Cannot read XLSX extensions: not a zip archive\n");
  EXPECT_TRUE(refused.out.empty());
}

}  // namespace
}  // namespace tarvo::documents::xlsx
