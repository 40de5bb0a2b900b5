/*
 * Checks how a styles part becomes one resolved style per cell format, from single attribute,
 * colour, border and alignment readers up to a real workbook written by libxlsxwriter. Most cases
 * feed a short XML snippet through first_tag or static_styles and compare the result with an
 * expected value or an exact JSON line, so key order and number format count too. Theme colours
 * come first in the flow: read_static_styles takes them as an argument and resolves theme
 * references against them. The last two tests also run the separate dump program as a child
 * process and compare its output, errors and exit status with the same rules.
 */
#include "documents/xlsx/styles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "documents/office_fixtures.h"
#include "documents/xlsx/styles_workbook.h"
#include "support/child_process.h"
#include "tarvo_build_paths.h"

namespace tarvo::documents::xlsx {
namespace {

// The first tag of a snippet, which must outlive the event (a literal does).
XmlEvent first_tag(std::string_view xml) {
  // The reader is told to tolerate unclosed elements, so a snippet may be a lone start tag with no
  // end tag. The event returned points into the caller's text, not into this local reader.
  XmlPullReader reader(xml, {.unclosed_is_error = false});
  for (;;) {
    auto e = reader.next();
    // A snippet without a tag throws instead of returning an empty event, so a mistyped case fails
    // its test with the snippet in the message.
    if (!e || e->kind == XmlEventKind::end_of_document)
      throw std::runtime_error("no tag in " + std::string(xml));
    if (e->is_tag()) return *e;
  }
}

// Fills only slots 4 and 5 and leaves the other ten unset. The colour cases depend on slot 0 being
// empty, so setting it here would change what the theme="0" case proves.
ThemeColors office_theme() {
  ThemeColors theme{};
  theme[4] = "#4472C4";
  theme[5] = "#ED7D31";
  return theme;
}

// Wraps the body in a root element and turns each resolved style into its JSON text. A failed read
// comes back as one line starting with "error: ", so a vector comparison shows the parser's
// message instead of stopping on an empty result.
std::vector<std::string> static_styles(const std::string& body, const ThemeColors& theme = office_theme()) {
  auto styles = read_static_styles("<styleSheet>" + body + "</styleSheet>", theme);
  if (!styles) return {"error: " + styles.error().message()};
  std::vector<std::string> lines;
  for (const auto& s : *styles) lines.push_back(to_json_text(cell_style_json(s)));
  return lines;
}

TEST(XlsxWorkbookStyles, ColourResolution) {
  // The sources are tried in the order rgb, theme, indexed, and an unusable one gives way to the
  // next: five digits in "00B05" fall to theme 4, and theme 12 is past the last slot, so indexed
  // 10 answers. A positive tint moves each channel towards white: 0x44 is 68, and 68 + 187 * 0.5 =
  // 161.5 rounds to 162, or A2. A negative one scales down: 68 * 0.75 = 51, or 33. The literal
  // with the byte ff is split in two because the hex escape would otherwise take in the digits
  // after it.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(<color rgb="FF00B050"/>)", "#00B050"},
      {R"(<color rgb="ff00b050"/>)", "#00B050"},
      {R"(<color rgb="00B05" theme="4"/>)", "#4472C4"},
      {R"(<color theme="12" indexed="10"/>)", "#FF0000"},
      {R"(<color indexed="64"/>)", std::nullopt},
      {R"(<color indexed="-1"/>)", std::nullopt},
      {R"(<color theme="4294967296"/>)", std::nullopt},
      {R"(<color theme="0" indexed="63"/>)", "#333333"},  // an empty slot falls through
      {R"(<color theme="4" tint="0.5"/>)", "#A2B9E2"},
      {R"(<color theme="4" tint="-0.25"/>)", "#335693"},
      {R"(<color theme="4" tint="1"/>)", "#FFFFFF"},
      {R"(<color theme="4" tint="-1"/>)", "#000000"},
      {R"(<color theme="4" tint="2"/>)", "#FFFFFF"},
      {R"(<color theme="4" tint="NaN"/>)", std::nullopt},
      {R"(<color theme="4" tint="lots"/>)", "#4472C4"},
      {R"(<color rgb="FF&amp;00B050"/>)", std::nullopt},
      {R"(<color rgb="&foo;" indexed="2"/>)", "#FF0000"},
      {R"(<color rgb="&#xZZ;" indexed="3"/>)", "#00FF00"},
      {"<color rgb=\"FF\xff"
       "00B050\" indexed=\"4\"/>",
       "#0000FF"},
      {R"(<fgColor theme="5" tint="0.39997558519241921"/>)", "#F4B183"},
  };
  for (const auto& [xml, want] : cases) {
    SCOPED_TRACE(xml);
    // Each case passes the theme with slots 4 and 5 set, so a theme reference to another slot has
    // to fall through or end without a colour.
    EXPECT_EQ(resolve_color(first_tag(xml), office_theme()), want);
  }
}

TEST(XlsxWorkbookStyles, BorderSideForms) {
  // Width and line kind are both taken from the style name, so mediumDashDot becomes "2px dashed".
  // An unknown name still draws a thin solid line, while "none", an empty name and an absent one
  // all mean no border at all.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"thin", "1px solid"},        {"hair", "1px solid"},
      {"abcd", "1px solid"},        {"medium", "2px solid"},
      {"thick", "3px solid"},       {"double", "3px double"},
      {"dotted", "1px dotted"},     {"dashed", "1px dashed"},
      {"dashDot", "1px dashed"},    {"mediumDashDot", "2px dashed"},
      {"weird-style", "1px solid"}, {"none", std::nullopt},
      {"", std::nullopt},           {std::nullopt, std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line.value_or("(absent)"));
    const auto border = border_side_style(line, std::nullopt);
    // This must stop the test on a mismatch, because the checks below read the optional border and
    // the optional expected text together.
    ASSERT_EQ(border.has_value(), want.has_value());
    if (border) {
      EXPECT_EQ(border->style, *want);
      EXPECT_EQ(border->color, "#000000");
    }
  }
  // A given colour replaces the black that a side gets by default.
  EXPECT_EQ(border_side_style("thin", "#FF0000")->color, "#FF0000");
}

TEST(XlsxWorkbookStyles, FontFillAndBorderRecords) {
  // Five formats pick from four fonts, five fills and two borders by position. An id that is left
  // out selects nothing and does not mean record 0: the second format has no borderId and shows
  // none of border 0's sides, and the last has no fontId and is not bold although font 0 is. Each
  // part also holds values that must vanish, such as a zero size, an empty name, an underline of
  // "none", an undecodable colour and a diagonal side.
  const std::string body =
      R"(<fonts count="4">)"
      R"(<font><b/><i val="1"/><strike val="true"/><u/><sz val="11"/><name val=" Calibri "/><color theme="4"/></font>)"
      R"(<font><b val="0"/><u val="none"/><sz val="0"/><name val=""/><vertAlign val="baseline"/><family val="2"/></font>)"
      R"(<font><u val="double"/><vertAlign val="subscript"/><color rgb="&bad;"/></font>)"
      R"(<font/></fonts>)"
      R"(<fills><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
      R"(<fill><patternFill patternType="darkGrid"><fgColor rgb="FFFF0000"/><bgColor indexed="64"/></patternFill></fill>)"
      R"(<fill><patternFill patternType="solid"><bgColor rgb="FF00FF00"/></patternFill></fill>)"
      R"(<fill><gradientFill><stop position="0"><color rgb="FF0000FF"/></stop></gradientFill></fill></fills>)"
      R"(<borders><border><left style="mediumDashDot"/><right style="hair"><color rgb="FFFF0000"/></right>)"
      R"(<top/><bottom style="thick"></bottom><diagonal style="thin"/></border><border/></borders>)"
      R"(<cellXfs>)"
      R"(<xf fontId="0" fillId="0" borderId="1"/><xf fontId="1" fillId="1"/><xf fontId="2" fillId="2" borderId="0"/>)"
      R"(<xf fontId="3" fillId="3"/><xf fillId="4"/></cellXfs>)"
      R"(<dxfs><dxf><font><b/></font></dxf></dxfs>)";
  // In the third line the foreground red wins over the background colour, and the top side is
  // absent because its element has no style. The fourth line shows the background colour standing
  // in when a solid pattern has no foreground. A gradient gives no colour, so the last line is
  // empty. Spaces around a font name are kept, and a size of "11" prints as 11.0.
  const std::vector<std::string> want = {
      R"({"color":"#4472C4","bold":true,"italic":true,"underline":"single","strikethrough":true,"fontFamily":" Calibri ","fontSize":11.0})",
      R"({"verticalAlign":"baseline"})",
      R"({"backgroundColor":"#FF0000","underline":"double","verticalAlign":"subscript",)"
      R"("borderRight":{"style":"1px solid","color":"#FF0000"},"borderBottom":{"style":"3px solid","color":"#000000"},)"
      R"("borderLeft":{"style":"2px dashed","color":"#000000"}})",
      R"({"backgroundColor":"#00FF00"})",
      R"({})",
  };
  EXPECT_EQ(static_styles(body), want);
}

TEST(XlsxWorkbookStyles, FormatsOnTheirMasters) {
  // A format starts from the master style that xfId selects and then replaces whole groups, not
  // single fields. The one master here is bold, size 14, filled with 123456, centred, wrapped and
  // has a thin top border. Font 0 therefore removes the bold as well as changing the size, and an
  // alignment with only vertical="top" also drops the centring and the wrap. In the last format
  // the alignment holds nothing but defaults, which clears the master's alignment and adds no
  // keys.
  const std::string body =
      R"(<fonts><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="14"/></font></fonts>)"
      R"(<fills><fill><patternFill patternType="solid"><fgColor rgb="FF123456"/></patternFill></fill>)"
      R"(<fill><patternFill/></fill></fills><borders><border><top style="thin"/></border></borders>)"
      R"(<cellStyleXfs><xf fontId="1" fillId="0" borderId="0"><alignment horizontal="center" wrapText="1"/></xf></cellStyleXfs>)"
      R"(<cellXfs>)"
      R"(<xf fontId="1" xfId="5"/>)"                      // master out of range: no base
      R"(<xf xfId="0" fontId="0" applyFont="0"/>)"        // keeps the master's font
      R"(<xf xfId="0" fontId="0"/>)"                      // font group replaced
      R"(<xf xfId="0" fillId="1" borderId="7"/>)"         // a fill without colour clears; border id ignored
      R"(<xf xfId="0"><alignment vertical="top"/></xf>)"  // alignment group replaced
      R"(<xf xfId="0"><alignment horizontal="general" vertical="bottom" wrapText="0" textRotation="0"/></xf>)"
      R"(</cellXfs>)";
  // The full style inherited from the master, expected unchanged for the format that has
  // applyFont="0" even though it names font 0.
  const std::string master_rest =
      R"("backgroundColor":"#123456","bold":true,"fontSize":14.0,"horizontal":"center","wrapText":true,)"
      R"("borderTop":{"style":"1px solid","color":"#000000"})";
  // The order follows the formats above. The fourth line lacks a background because the colourless
  // fill replaced the master's, yet it keeps the top border because border 7 does not exist.
  const std::vector<std::string> want = {
      R"({"bold":true,"fontSize":14.0})",
      "{" + master_rest + "}",
      R"({"backgroundColor":"#123456","fontFamily":"Calibri","fontSize":11.0,"horizontal":"center","wrapText":true,)"
      R"("borderTop":{"style":"1px solid","color":"#000000"}})",
      R"({"bold":true,"fontSize":14.0,"horizontal":"center","wrapText":true,"borderTop":{"style":"1px solid","color":"#000000"}})",
      R"({"backgroundColor":"#123456","bold":true,"fontSize":14.0,"vertical":"top","borderTop":{"style":"1px solid","color":"#000000"}})",
      R"({"backgroundColor":"#123456","bold":true,"fontSize":14.0,"borderTop":{"style":"1px solid","color":"#000000"}})",
  };
  EXPECT_EQ(static_styles(body), want);
}

TEST(XlsxWorkbookStyles, DamagedPartsFailInTheFontsWalk) {
  // The damage sits in the borders and in the cell formats, but the message names the fonts,
  // because the fonts walk already reads on to the damage beyond its own section. Offsets count
  // from the start of the whole part: the first text is 70 bytes long and the open element is
  // reported at its end, while in the second the wrong end tag itself begins at byte 33.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<styleSheet><fonts><font/></fonts><borders><border><left style="thin">)",
       "Cannot parse XLSX fonts: unclosed element <left> at byte 70"},
      {R"(<styleSheet><fonts/><cellXfs><xf></cellXfs></styleSheet>)",
       "Cannot parse XLSX fonts: end tag </cellXfs> does not match start tag <xf> at byte 33"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto styles = read_static_styles(text, office_theme());
    ASSERT_FALSE(styles);
    EXPECT_EQ(styles.error().message(), message);
  }
  // A document type's entity is never expanded: the attribute that uses it is absent, the rest is read.
  const auto with_dtd = read_static_styles(
      R"(<!DOCTYPE s [<!ENTITY red "FFFF0000">]><styleSheet><fonts><font><color rgb="&red;"/><b/></font></fonts>)"
      R"(<cellXfs><xf fontId="0"/></cellXfs></styleSheet>)",
      ThemeColors{});
  // Stops here on a failed read, since at(0) below needs a result with at least one format.
  ASSERT_TRUE(with_dtd) << with_dtd.error().message();
  EXPECT_EQ(to_json_text(cell_style_json(with_dtd->at(0))), R"({"bold":true})");
}

TEST(XlsxWorkbookStyles, AlignmentReaders) {
  // Two readers take the same tag for different uses. read_format_alignment leaves default values
  // out, so this tag yields an empty style, while read_alignment_record keeps what was written:
  // "general", "bottom", rotation 0 and wrap false, with only the two attributes that are not
  // there left unset.
  const XmlEvent defaults =
      first_tag(R"(<alignment horizontal="general" vertical="bottom" wrapText="0" textRotation="0"/>)");
  EXPECT_EQ(to_json_text(cell_style_json(read_format_alignment(defaults))), "{}");
  EXPECT_EQ(read_alignment_record(defaults),
            (AlignmentRecord{"general", "bottom", std::nullopt, 0, false, std::nullopt}));
  // Covers lenient and rejected values together: "+2" is read as 2, "TRUE" counts as true in
  // capitals, "yes" is false, and a rotation of 70000 is out of range and so stays unset in the
  // record.
  const XmlEvent set =
      first_tag(R"(<alignment indent="+2" textRotation="70000" shrinkToFit="TRUE" wrapText="yes"/>)");
  EXPECT_EQ(read_alignment_record(set),
            (AlignmentRecord{std::nullopt, std::nullopt, 2, std::nullopt, false, true}));
  EXPECT_EQ(to_json_text(cell_style_json(read_format_alignment(set))), R"({"indent":2,"shrinkToFit":true})");
}

TEST(XlsxWorkbookStyles, AttributeReaders) {
  // The readers differ in how they treat bad input. A boolean that is present but not recognised
  // is false, and only an absent one is unset. An unsigned value is unset when it is negative or
  // overflows. A split position is never unset: 2.5 rounds to 3, -1 and NaN become 0, 1e12 is
  // capped at 4294967295, and an absent attribute gives 0.
  const XmlEvent e = first_tag(
      R"(<x t1="TRUE" t2="1" f1="yes" f2="" u1="+42" u2="-1" u3="99999999999999999999999" s1="2.5" s2="-1" s3="1e12" s4="NaN"/>)");
  EXPECT_EQ(read_bool_attribute(e, "t1"), true);
  EXPECT_EQ(read_bool_attribute(e, "t2"), true);
  EXPECT_EQ(read_bool_attribute(e, "f1"), false);
  EXPECT_EQ(read_bool_attribute(e, "f2"), false);
  EXPECT_EQ(read_bool_attribute(e, "missing"), std::nullopt);
  EXPECT_EQ(read_unsigned_attribute(e, "u1"), std::optional<std::size_t>(42));
  EXPECT_EQ(read_unsigned_attribute(e, "u2"), std::nullopt);
  EXPECT_EQ(read_unsigned_attribute(e, "u3"), std::nullopt);
  EXPECT_EQ(read_split_attribute(e, "s1"), 3u);
  EXPECT_EQ(read_split_attribute(e, "s2"), 0u);
  EXPECT_EQ(read_split_attribute(e, "s3"), 4294967295u);
  EXPECT_EQ(read_split_attribute(e, "s4"), 0u);
  EXPECT_EQ(read_split_attribute(e, "missing"), 0u);
}

TEST(XlsxWorkbookStyles, ThemeSlots) {
  ThemeColors theme{};
  set_theme_slot_color(theme, 4, first_tag(R"(<a:srgbClr val="5B9BD5"/>)"));
  // When val is present it is the one used, and "windowText" is no colour, so slot 0 stays unset
  // although lastClr holds a usable value. The next call has no val, and there lastClr fills the
  // slot.
  set_theme_slot_color(theme, 0, first_tag(R"(<a:sysClr val="windowText" lastClr="000000"/>)"));
  set_theme_slot_color(theme, 1, first_tag(R"(<a:sysClr lastClr="FFFFFF"/>)"));
  // Without a slot number the call must leave the theme untouched.
  set_theme_slot_color(theme, std::nullopt, first_tag(R"(<a:srgbClr val="123456"/>)"));
  EXPECT_EQ(theme[4], "#5B9BD5");
  EXPECT_EQ(theme[0], std::nullopt);
  EXPECT_EQ(theme[1], "#FFFFFF");

  // Slots follow the scheme's order, not the order of arrival: dk1 is 0, lt1 is 1, dk2 is 2 and
  // accent1 is 4. The accent2 element comes after the scheme's end tag, so its colour must not
  // reach slot 5.
  const auto read = read_theme_colors(
      R"(<a:theme xmlns:a="x"><a:themeElements><a:clrScheme name="Office">)"
      R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)"
      R"(<a:dk2><a:srgbClr val="44546A"/></a:dk2><a:accent1><a:srgbClr val="4472C4"/></a:accent1>)"
      R"(</a:clrScheme><a:accent2><a:srgbClr val="ED7D31"/></a:accent2></a:themeElements></a:theme>)");
  EXPECT_EQ(read[2], "#44546A");
  EXPECT_EQ(read[4], "#4472C4");
  EXPECT_EQ(read[5], std::nullopt) << "outside the colour scheme";
  EXPECT_EQ(read[0], std::nullopt);
  // A theme that breaks off with a mismatched end tag reports no error to the caller. The slot
  // simply reads as unset, even though its colour came before the damage.
  EXPECT_EQ(read_theme_colors("<a:clrScheme><a:dk2><a:srgbClr val=\"44546A\"/></a:dk1>")[2], std::nullopt);
}

TEST(XlsxCellRange, References) {
  using Position = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Positions are row first, then column, both counted from 1. Letters are base 26 digits, so AA
  // is 26 + 1 = 27 and XFD is 24 * 676 + 6 * 26 + 4 = 16384. A sheet prefix and dollar signs are
  // skipped and lower case is accepted. Row 0 is passed through as it stands, while 4294967296
  // does not fit the 32-bit row and gives nothing.
  const std::pair<const char*, Position> positions[] = {
      {"A1", Position({1, 1})},
      {"$AA$10", Position({10, 27})},
      {"Sheet1!B3", Position({3, 2})},
      {"'My sheet'!z9", Position({9, 26})},
      {"A0", Position({0, 1})},
      {"XFD1048576", Position({1048576, 16384})},
      {"1", std::nullopt},
      {"A", std::nullopt},
      {"A1B", std::nullopt},
      {"ABCDEFGH1", std::nullopt},
      {"A+5", std::nullopt},
      {"A4294967296", std::nullopt},
  };
  for (const auto& [text, want] : positions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_cell_position(text), want);
  }
  // Corners are put in order, so C3:A1 equals A1:C3. An unreadable second corner shrinks the range
  // to the first cell, and text after a second colon is ignored, but an unreadable first corner
  // gives no range at all.
  EXPECT_EQ(read_cell_range("C3:A1"), (CellRange{1, 1, 3, 3}));
  EXPECT_EQ(read_cell_range("B2:junk"), (CellRange{2, 2, 2, 2}));
  EXPECT_EQ(read_cell_range("A1:B2:C9"), (CellRange{1, 1, 2, 2}));
  EXPECT_EQ(read_cell_range("junk:B2"), std::nullopt);
  // Unreadable entries are skipped without losing those after them, the written order is kept, and
  // a single cell becomes a range of one.
  EXPECT_EQ(read_range_list("A1:B2 $D$4 junk C3:A1"),
            (std::vector<CellRange>{{1, 1, 2, 2}, {4, 4, 4, 4}, {1, 1, 3, 3}}));
  EXPECT_TRUE(read_range_list(" \t ").empty());
}

// Joins the slots in the form the dump program splits again: an unset slot is an empty piece, so
// twelve slots always give eleven commas and every colour keeps its position.
std::string theme_argument(const ThemeColors& theme) {
  std::string out;
  for (std::size_t i = 0; i < theme.size(); ++i) out += (i ? "," : "") + theme[i].value_or("");
  return out;
}

// Runs the built dump program on a styles file and hands back its exit code, output and error text
// for the caller to check.
testing::ChildResult dump(const std::filesystem::path& styles, const std::string& theme) {
  testing::ChildRun run;
  run.args = {styles.string(), theme};
  return testing::run_child(testing::built_program("xlsx_styles_dump"), run);
}

TEST(XlsxWorkbookStyles, LibxlsxwriterWorkbookMatchesItsGolden) {
  test::TempFolder temp("tarvo-xlsx-styles");
  const auto book = temp.path() / "styles.xlsx";
  test::write_styles_workbook(book);
  std::string styles_xml, theme_xml;
  // Picks the two parts by their full entry names. An entry that is not found leaves its string
  // empty, which the checks below catch before anything is compared with the golden file.
  for (const auto& item : test::read_zip(test::read_file(book))) {
    if (item.name == "xl/styles.xml") styles_xml = item.content;
    if (item.name == "xl/theme/theme1.xml") theme_xml = item.content;
  }
  ASSERT_FALSE(styles_xml.empty());
  const ThemeColors theme = read_theme_colors(theme_xml);
  EXPECT_EQ(theme[4], "#4F81BD");
  auto styles = read_static_styles(styles_xml, theme);
  ASSERT_TRUE(styles) << styles.error().message();
  std::string lines;
  for (const auto& style : *styles) lines += to_json_text(cell_style_json(style)) + "\n";
  const std::filesystem::path golden =
      std::filesystem::path(TARVO_SOURCE_DIR) / "tests/documents/xlsx/golden/styles_workbook.jsonl";
  // With the variable set, the golden file in the source tree is rewritten before the comparison,
  // so such a run accepts the present output. The temporary stream closes at the end of the
  // statement, which is why the read on the next line sees the full text.
  if (std::getenv("TARVO_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << lines;
  EXPECT_EQ(lines, test::read_file(golden));

  // The dump program prints the same lines.
  const auto part = temp.path() / "styles.xml";
  std::ofstream(part, std::ios::binary) << styles_xml;
  // Passing the parsed theme back as an argument makes the child resolve the same colours, so its
  // output has to match the golden lines byte for byte.
  const auto printed = dump(part, theme_argument(theme));
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, lines);
}

TEST(XlsxWorkbookStyles, DumpProgramCases) {
  test::TempFolder temp("tarvo-xlsx-dump");
  const auto part = temp.path() / "styles.xml";
  // Five empty pieces put the colour in slot 5, which the fill refers to, and six more commas fill
  // the list up to twelve.
  const std::string theme = ",,,,,#ED7D31,,,,,,";
  std::ofstream(part)
      << R"(<styleSheet><fonts><font><b val="0"/><sz val="10"/></font></fonts>)"
         R"(<fills><fill><patternFill patternType="solid"><fgColor theme="5" tint="0.39997558519241921"/>)"
         R"(</patternFill></fill></fills><cellXfs><xf fontId="0" fillId="0"/></cellXfs></styleSheet>)";
  auto printed = dump(part, theme);
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  // The tint lightens ED7D31 to F4B183: for the middle channel, 125 + 130 * 0.4 is 177, or B1. The
  // bold flag is off and so leaves no key.
  EXPECT_EQ(printed.out, "{\"backgroundColor\":\"#F4B183\",\"fontSize\":10.0}\n");
  // Replaces the part with one that breaks off inside a border. The program must then exit with 1,
  // explain itself on the error stream and print no partial lines.
  std::ofstream(part, std::ios::trunc) << R"(<styleSheet><fonts/><borders><border><left style="thin">)";
  printed = dump(part, theme);
  EXPECT_EQ(printed.exit_code, 1);
  EXPECT_EQ(printed.err.rfind("Cannot parse XLSX fonts: ", 0), 0u) << printed.err;
  EXPECT_TRUE(printed.out.empty());
}

}  // namespace
}  // namespace tarvo::documents::xlsx
