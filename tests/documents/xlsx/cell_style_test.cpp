/*
 * Pins down how cell formats read from a workbook become the preview's own cell styles. Colours
 * and borders are tested alone first, then whole reader styles, compared as JSON text so that a
 * field wrongly set shows up as well as a missing one. Converted styles go into a list that
 * numbers each distinct one, and a style can be changed by laying another style or an alignment
 * record over it.
 */
#include "documents/xlsx/cell_style.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tarvo::documents::xlsx {
namespace {

// Key order is part of the comparison: fields come out in a fixed order that is not alphabetical,
// for example color before bold.
std::string json_of(const CellStyle& s) { return to_json_text(cell_style_json(s)); }

ReaderColor rgb(std::string text) { return ReaderColor{std::move(text), {}, {}, {}}; }

TEST(XlsxCellStyle, NormalizeColor) {
  // Outer spaces and leading # signs are dropped, then six hex digits are kept and eight lose
  // their first two, so FF00B050 gives #00B050. Five or seven digits, a non-hex letter or no
  // digits give no colour.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"FF00B050", "#00B050"},  {"#abc123", "#ABC123"}, {" ##00ff00 ", "#00FF00"}, {"00B05", std::nullopt},
      {"GG0000", std::nullopt}, {"", std::nullopt},     {"#", std::nullopt},       {"1234567", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_color(in), want);
  }
}

TEST(XlsxCellStyle, BorderKinds) {
  const ThemeColors theme{};
  struct Case {
    std::optional<std::string> line;
    std::optional<ReaderColor> color;
    std::optional<StyleBorder> want;
  };
  // The line kind alone decides whether there is a border: none or an absent kind gives nothing
  // even with a valid colour. A missing or unreadable colour falls back to black.
  const Case cases[] = {
      {"thin", rgb("FFFF0000"), StyleBorder{"1px solid", "#FF0000"}},
      {"medium", std::nullopt, StyleBorder{"2px solid", "#000000"}},
      {"mediumDashDot", std::nullopt, StyleBorder{"2px dashed", "#000000"}},
      {"mediumDashed", std::nullopt, StyleBorder{"2px dashed", "#000000"}},
      {"mediumDashDotDot", std::nullopt, StyleBorder{"2px dashed", "#000000"}},
      {"hair", std::nullopt, StyleBorder{"1px solid", "#000000"}},
      {"thick", rgb("nonsense"), StyleBorder{"3px solid", "#000000"}},
      {"double", std::nullopt, StyleBorder{"3px double", "#000000"}},
      {"dotted", std::nullopt, StyleBorder{"1px dotted", "#000000"}},
      {"dashed", std::nullopt, StyleBorder{"1px dashed", "#000000"}},
      {"dashDot", std::nullopt, StyleBorder{"1px dashed", "#000000"}},
      {"dashDotDot", std::nullopt, StyleBorder{"1px dashed", "#000000"}},
      {"slantDashDot", std::nullopt, StyleBorder{"1px dashed", "#000000"}},
      {"none", rgb("FFFF0000"), std::nullopt},
      {std::nullopt, rgb("FFFF0000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.value_or("(absent)"));
    EXPECT_EQ(border_style(ReaderBorderSide{c.line, c.color}, theme), c.want);
  }
}

TEST(XlsxCellStyle, ReaderStyleConversion) {
  ThemeColors theme{};
  theme[4] = "#4472C4";
  struct Case {
    const char* what;
    ReaderStyle style;
    std::string json;
  };
  ReaderFont named;
  named.name = "  Calibri ";
  named.size = 11;
  ReaderFont flags;
  flags.bold = true;
  flags.strike = true;
  flags.underline = "singleAccounting";
  flags.vertical_align = "superscript";
  // Theme colour 4 is #4472C4, and a tint of 0.5 moves each channel halfway to 255: 0x44 is 68,
  // which gives 161.5, rounded to 162 or A2.
  flags.color = ReaderColor{std::nullopt, 4, std::nullopt, std::string("0.5")};
  ReaderFont quiet;
  quiet.size = 0;
  quiet.underline = "none";
  quiet.vertical_align = "baseline";
  // A rotation of 255 is kept but 65536 is dropped. In the borders case the first side is the left
  // one and the third the top one, while the JSON writes the top first.
  const Case cases[] = {
      {"defaults only",
       ReaderStyle{std::nullopt, std::nullopt, ReaderAlignment{"general", "bottom", false, 0}, std::nullopt},
       "{}"},
      {"named and sized font", ReaderStyle{named, {}, {}, {}}, R"({"fontFamily":"Calibri","fontSize":11.0})"},
      {"font flags", ReaderStyle{flags, {}, {}, {}},
       R"({"color":"#A2B9E2","bold":true,"underline":"singleAccounting","strikethrough":true,"verticalAlign":"superscript"})"},
      {"size 0, underline none, baseline", ReaderStyle{quiet, {}, {}, {}}, "{}"},
      {"foreground before background", ReaderStyle{{}, ReaderFill{rgb("FF00B050"), rgb("FFFF0000")}, {}, {}},
       R"({"backgroundColor":"#00B050"})"},
      {"background alone", ReaderStyle{{}, ReaderFill{std::nullopt, rgb("FFFF0000")}, {}, {}},
       R"({"backgroundColor":"#FF0000"})"},
      {"alignment", ReaderStyle{{}, {}, ReaderAlignment{"center", "top", true, 255}, {}},
       R"({"horizontal":"center","vertical":"top","wrapText":true,"textRotation":255})"},
      {"rotation out of range", ReaderStyle{{}, {}, ReaderAlignment{{}, {}, {}, 65536}, {}}, "{}"},
      {"borders", ReaderStyle{{}, {}, {}, ReaderBorders{{"thin", {}}, {}, {"double", rgb("FF0000FF")}, {}}},
       R"({"borderTop":{"style":"3px double","color":"#0000FF"},"borderLeft":{"style":"1px solid","color":"#000000"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_of(style_from_reader(c.style, theme)), c.json);
  }
}

TEST(XlsxCellStyle, InterningGivesEqualStylesOneNumber) {
  const ThemeColors theme{};
  StyleList list;
  ReaderFont font;
  font.name = "Arial";
  ReaderStyle plain{font, {}, {}, {}};
  ReaderStyle bold = plain;
  bold.font->bold = true;
  auto a = intern_cell_style(plain, theme, list);
  auto b = intern_cell_style(plain, theme, list);
  auto c = intern_cell_style(bold, theme, list);
  auto none = intern_cell_style(ReaderStyle{}, theme, list);
  ASSERT_TRUE(a && b && c && none);
  EXPECT_EQ(*a, std::optional<std::uint32_t>(0));
  EXPECT_EQ(*b, std::optional<std::uint32_t>(0));
  EXPECT_EQ(*c, std::optional<std::uint32_t>(1));
  // A style with nothing set gets no number and takes no slot, so the list holds just the plain
  // and the bold one.
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(list.styles.size(), 2u);
}

TEST(XlsxCellStyle, OverlayAndAlignmentOverride) {
  CellStyle base;
  base.italic = true;
  base.border_top = StyleBorder{"1px solid", "#FF0000"};
  base.horizontal = "left";
  CellStyle over;
  over.bold = true;
  over.border_top = StyleBorder{"2px dashed", "#000000"};
  // Only fields set in the upper style replace those below. The border is replaced whole, line and
  // colour together, while italic and left alignment survive.
  overlay_cell_style(base, over);
  EXPECT_EQ(
      json_of(base),
      R"({"bold":true,"italic":true,"horizontal":"left","borderTop":{"style":"2px dashed","color":"#000000"}})");
  // Unlike the conversion from a reader style, an override keeps explicit defaults: wrap false and
  // indent 0 are written, and absent fields leave the base as it was.
  apply_alignment_override(base,
                           AlignmentRecord{std::nullopt, "center", 0, std::nullopt, false, std::nullopt});
  EXPECT_EQ(json_of(base),
            R"({"bold":true,"italic":true,"horizontal":"left","vertical":"center","wrapText":false,)"
            R"("indent":0,"borderTop":{"style":"2px dashed","color":"#000000"}})");
  EXPECT_FALSE(cell_style_is_empty(base));
  EXPECT_TRUE(cell_style_is_empty(CellStyle{}));
}

}  // namespace
}  // namespace tarvo::documents::xlsx
