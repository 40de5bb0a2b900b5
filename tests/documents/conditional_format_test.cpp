/*
 * Tables of inputs and expected answers pin down the conditional-format functions: cell names,
 * value objects, colour scales, data bars, icon levels, rule texts, cell comparisons and formulas.
 * The functions take plain values, so no workbook is needed; the formula test supplies its cells
 * through a lookup callback. In many of the cases an empty optional means that there is no answer,
 * which is a different result from false or zero.
 */
#include "documents/conditional_format.h"

#include <gtest/gtest.h>

#include <map>

namespace tarvo::documents {
namespace {

TEST(CondFormatEval, CellKeys) {
  // Row and column count from zero, and the letters have no zero digit: column 25 would be Z, 26
  // is AA and 52 is BA. The tuple gives the row first, while the key prints the column first.
  const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
      {0, 0, "A1"}, {2, 1, "B3"}, {9, 26, "AA10"}, {0, 51, "AZ1"}, {0, 52, "BA1"}, {0, 16383, "XFD1"}};
  for (const auto& [row, column, key] : cases) EXPECT_EQ(cell_key(row, column), key);
}

TEST(CondFormatEval, ValueObjectsAndColourScales) {
  // With values from 1 to 9, 150 percent gives 1 + 8 * 1.5 = 13. A percentile goes by rank
  // instead: 50 lands on the fifth value, and 10 over {0, 10} lies a tenth of the way between the
  // two.
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(resolve_cfvo("min", std::nullopt, values), 1);
  EXPECT_EQ(resolve_cfvo("max", std::nullopt, values), 9);
  EXPECT_EQ(resolve_cfvo("num", "2.5", values), 2.5);
  EXPECT_EQ(resolve_cfvo("num", " 2", values), std::nullopt);
  EXPECT_EQ(resolve_cfvo("percent", "150", values), 13);  // not clamped
  EXPECT_EQ(resolve_cfvo("percentile", "50", values), 5);
  EXPECT_EQ(resolve_cfvo("percentile", "250", values), 9);  // clamped
  EXPECT_EQ(resolve_cfvo("percentile", "10", std::vector<double>{0, 10}), 1);
  EXPECT_EQ(resolve_cfvo("formula", "1", values), std::nullopt);
  EXPECT_EQ(resolve_cfvo("min", std::nullopt, {}), std::nullopt);

  // Each channel is mixed separately and halves round up: red 248 and 99 give 173.5, which becomes
  // 174 or AE. A position beyond 1 is held at the end colour.
  EXPECT_EQ(interpolate_color({0xF8, 0x69, 0x6B}, {0x63, 0xBE, 0x7B}, 0.5), "#AE9473");
  EXPECT_EQ(interpolate_color({0, 0, 0}, {255, 255, 255}, 2), "#FFFFFF");
  // A value outside the stops takes the colour of the nearest end, and one exactly on a stop takes
  // that stop's colour.
  const std::vector<std::pair<double, CfColor>> stops = {
      {1, {0xF8, 0x69, 0x6B}}, {5, {0xFF, 0xEB, 0x84}}, {9, {0x63, 0xBE, 0x7B}}};
  EXPECT_EQ(color_scale_color(5, stops), "#FFEB84");
  EXPECT_EQ(color_scale_color(0, stops), "#F8696B");
  EXPECT_EQ(color_scale_color(12, stops), "#63BE7B");
}

TEST(CondFormatEval, DataBarsAndIcons) {
  struct Case {
    double v, m, M;
    DataBarGeometry want;
  };
  // The expected pair is the bar's start and width in percent. On -50..50 zero sits at 50, so 25
  // draws {50, 25} and -25 draws {25, 25}. For -10..-2 the numbers fit a scale ending at zero: -5
  // lies halfway and the bar runs to the end. Equal or reversed bounds give a full bar.
  const Case bars[] = {
      {25, 0, 100, {0, 25}},    {150, 0, 100, {0, 100}}, {-5, 0, 100, {0, 0}}, {25, -50, 50, {50, 25}},
      {-25, -50, 50, {25, 25}}, {-5, -10, -2, {50, 50}}, {3, 5, 5, {0, 100}},  {7, 9, 1, {0, 100}},
  };
  for (const auto& c : bars) {
    SCOPED_TRACE(testing::Message() << c.v << " on " << c.m << ".." << c.M);
    EXPECT_EQ(data_bar_geometry(c.v, c.m, c.M), c.want);
  }
  // The flag says whether a value equal to the threshold reaches it: 67 is level 2 with true and
  // level 1 with false. Reversing mirrors the level, so 2 of three icons becomes 0.
  const std::vector<std::pair<double, bool>> arrows = {{0, true}, {33, true}, {67, true}};
  EXPECT_EQ(icon_level(50, arrows, 3, false), 1);
  EXPECT_EQ(icon_level(67, arrows, 3, false), 2);
  EXPECT_EQ(icon_level(66.9, arrows, 3, false), 1);
  EXPECT_EQ(icon_level(67, arrows, 3, true), 0);
  EXPECT_EQ(icon_level(-1, arrows, 3, false), 0);
  EXPECT_EQ(icon_level(67, {{0, true}, {33, true}, {67, false}}, 3, false), 1);
  EXPECT_EQ(icon_level(100, {{0, true}, {10, true}, {20, true}, {30, true}}, 3, false), 2);  // capped
}

TEST(CondFormatEval, RuleTextAndCellIs) {
  // The rule's own text wins after trimming. When it is empty or absent, the quoted string inside
  // SEARCH is used, with doubled quotes reduced to one; an empty or unclosed string gives no text.
  EXPECT_EQ(rule_text(" ABC ", std::nullopt), "ABC");
  EXPECT_EQ(rule_text(std::nullopt, R"(NOT(ISERROR(SEARCH("abc",A1))))"), "abc");
  EXPECT_EQ(rule_text("", R"(SEARCH("say ""hi""",A1))"), R"(say "hi")");
  EXPECT_EQ(rule_text(std::nullopt, R"(SEARCH("",A1))"), std::nullopt);
  EXPECT_EQ(rule_text(std::nullopt, R"(SEARCH("open,A1))"), std::nullopt);
  EXPECT_EQ(rule_text(std::nullopt, std::nullopt), std::nullopt);
  // The bounds may come in either order and with a leading equals sign, and both ends belong to
  // the range.
  for (double v : {5.0, 7.5, 10.0}) EXPECT_TRUE(cell_is_holds("between", v, "10", "=5")) << v;
  EXPECT_FALSE(cell_is_holds("between", 4.9, "10", "=5"));
  EXPECT_FALSE(cell_is_holds("between", 7, "10", std::nullopt));
  EXPECT_TRUE(cell_is_holds("notBetween", 11, "10", "5"));
  EXPECT_TRUE(cell_is_holds("", 3, "==4", std::nullopt));  // no operator: lessThan
  // An unknown operator is also read as lessThan, but containsText, a known one that does not
  // compare numbers, never holds here.
  EXPECT_TRUE(cell_is_holds("strange", 3, "4", std::nullopt));
  EXPECT_FALSE(cell_is_holds("containsText", 3, "4", std::nullopt));
  EXPECT_TRUE(cell_is_holds("greaterThanOrEqual", 4, " =4 ", std::nullopt));
}

TEST(CondFormatEval, ExpressionFormulas) {
  // Keys are row and column counted from one, unlike the zero-based arguments of cell_key above.
  std::map<std::pair<std::uint32_t, std::uint32_t>, CfCell> sheet = {
      {{1, 1}, {1.0, "1"}},               // A1
      {{1, 2}, {std::nullopt, ""}},       // B1, empty text
      {{4, 1}, {7.0, "7"}},               // A4
      {{2, 3}, {std::nullopt, "Hello"}},  // C2
      {{3, 1}, {std::nullopt, "TRUE"}},   // A3 holds a boolean's text
  };
  // A null pointer means the cell is not held. ISBLANK takes that as blank, while a comparison
  // with such a cell has no answer.
  const CfCellLookup cells = [&](std::uint32_t row, std::uint32_t column) -> const CfCell* {
    const auto it = sheet.find({row, column});
    return it == sheet.end() ? nullptr : &it->second;
  };
  struct Case {
    std::string formula;
    // Relative references move by the distance from the anchor to the cell; a part fixed with $
    // stays. That is why $A$1 evaluated at row 9, column 9 still reads A1.
    std::uint32_t row, column, anchor_row, anchor_column;
    std::optional<bool> want;
  };
  // 200 is even, so full evaluation would give true. The expected empty answer therefore shows
  // that the depth limit stopped it.
  std::string nested = "=";
  for (int i = 0; i < 200; ++i) nested += "NOT(";
  nested += "TRUE";
  for (int i = 0; i < 200; ++i) nested += ")";
  // A part that can't be evaluated voids the whole formula: OR(A1>0, FOO(1)) has no answer
  // although its first part holds. Texts compare without regard to case, so "Hello" is equal to
  // "hello" and greater than "hell".
  const Case cases[] = {
      {"=2", 1, 1, 1, 1, true},
      {"0", 1, 1, 1, 1, false},
      {" = true() ", 1, 1, 1, 1, true},
      {"FALSE", 1, 1, 1, 1, false},
      {"=$A2>5", 4, 3, 2, 2, true},          // at C4 from the anchor B2: A4 (7) > 5
      {"=$A2>5", 5, 3, 2, 2, std::nullopt},  // A5 is not held
      {"=AND(A1>0, ISBLANK(B1))", 1, 1, 1, 1, true},
      {"=AND(A1>0, ISBLANK(C2))", 1, 1, 1, 1, false},
      {"=OR(A1>0, FOO(1))", 1, 1, 1, 1, std::nullopt},
      {"=OR(A1<0, A1=1)", 1, 1, 1, 1, true},
      {"=NOT(A1>0)", 1, 1, 1, 1, false},
      {"=ISBLANK(Z9)", 1, 1, 1, 1, true},
      {"=ISBLANK(\"x\")", 1, 1, 1, 1, std::nullopt},
      {R"(="x"="X")", 1, 1, 1, 1, true},
      {R"(=C2="hello")", 1, 1, 1, 1, true},
      {R"(=C2>"hell")", 1, 1, 1, 1, true},
      {"=A1=TRUE", 1, 1, 1, 1, false},
      {"=A3=TRUE", 1, 1, 1, 1, false},  // a text is never a boolean
      {"=TRUE<>FALSE", 1, 1, 1, 1, true},
      {"=TRUE>FALSE", 1, 1, 1, 1, false},
      {"=Sheet2!$A$1>=1", 9, 9, 1, 1, true},
      {"=A1>\"1\"", 1, 1, 1, 1, false},  // a number and a text compare false
      {"=AND(A1>0, (B1)", 1, 1, 1, 1, std::nullopt},
      {"=SUM(A1:A2)", 1, 1, 1, 1, std::nullopt},
      {nested, 1, 1, 1, 1, std::nullopt},  // deeper than the nesting bound
      {"=NOT(NOT(TRUE))", 1, 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    // The nested formula is over 800 characters long, so the trace shows only the start.
    SCOPED_TRACE(c.formula.substr(0, 40));
    EXPECT_EQ(evaluate_cf_formula(c.formula, cells, c.row, c.column, c.anchor_row, c.anchor_column), c.want);
  }
}

}  // namespace
}  // namespace tarvo::documents
