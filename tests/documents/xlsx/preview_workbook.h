/*
 * Writes one .xlsx file with four sheets, each covering a different part of the preview:
 * conditional rules, cell values, length, and hiding. The formats are created once and shared by
 * cells and rules. On the first sheet the order of the calls matters, because the library numbers
 * rule priorities in the order the rules are added. Row and column arguments are zero-based, so
 * row 1 in a call is row 2 of the sheet.
 */
#pragma once
// Workbooks written by libxlsxwriter for the spreadsheet preview: every conditional format type it writes
// (cell value, the four text rules, duplicate and unique, formula, 2- and 3-colour scales, a data bar over
// negative values, icon sets reversed and not, stop-if-true), rich strings, numbers, booleans, formula
// results, a 30,000-row sheet, frozen and split panes and a hidden sheet.
#include <xlsxwriter.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::test {

// The defaults give the full-length workbook with renderable rules only.
struct PreviewWorkbookOptions {
  bool with_time_period = false;  // one rule the preview does not render
  // Must be at least 19,990: the colour scale on the long sheet starts at that row and ends at the
  // last one written.
  int long_rows = 30000;
};

inline void write_preview_workbook(const std::filesystem::path& path, PreviewWorkbookOptions options = {}) {
  lxw_workbook* book = workbook_new(path.c_str());
  if (book == nullptr) throw std::runtime_error("cannot start the workbook");
  lxw_worksheet* rules = workbook_add_worksheet(book, "Rules");
  lxw_worksheet* values = workbook_add_worksheet(book, "Values");
  lxw_worksheet* lengthy = workbook_add_worksheet(book, "Long");
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");

  lxw_format* red = workbook_add_format(book);
  format_set_bg_color(red, 0xFFC7CE);
  format_set_font_color(red, 0x9C0006);
  lxw_format* green = workbook_add_format(book);
  format_set_bg_color(green, 0xC6EFCE);
  format_set_bold(green);
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* boxed = workbook_add_format(book);
  format_set_border(boxed, LXW_BORDER_MEDIUM);
  format_set_border_color(boxed, 0x1F4E78);
  format_set_align(boxed, LXW_ALIGN_RIGHT);
  lxw_format* italic_blue = workbook_add_format(book);
  format_set_italic(italic_blue);
  format_set_font_color(italic_blue, 0x0070C0);
  lxw_format* row_fill = workbook_add_format(book);
  format_set_bg_color(row_fill, 0xFFF2CC);
  lxw_format* wrapped = workbook_add_format(book);
  format_set_text_wrap(wrapped);

  // Rules: numbers in A2:A11 (-20..70), texts in B2:B7, formulas over C.
  worksheet_freeze_panes(rules, 1, 1);
  worksheet_write_string(rules, 0, 0, "Number", bold);
  worksheet_write_string(rules, 0, 1, "Text", bold);
  // Besides column A this fills C with 1 to 10, D with 1.5 to 15, E falling from 91 to 10 and F
  // with 11 to 110. Column G stays empty, which the formula rule depends on.
  for (int r = 1; r <= 10; ++r) {
    worksheet_write_number(rules, static_cast<lxw_row_t>(r), 0, r * 10 - 30, nullptr);
    worksheet_write_number(rules, static_cast<lxw_row_t>(r), 2, r, nullptr);
    worksheet_write_number(rules, static_cast<lxw_row_t>(r), 3, r * 1.5, nullptr);
    worksheet_write_number(rules, static_cast<lxw_row_t>(r), 4, 100 - r * 9, nullptr);
    worksheet_write_number(rules, static_cast<lxw_row_t>(r), 5, r * 11, nullptr);
  }
  // "apple" occurs twice, so the duplicate rule matches B2 and B4 and the unique rule the other
  // four.
  const char* texts[] = {"apple", "Banana", "apple", "cherry pie", "pineapple", "kiwi"};
  for (int r = 0; r < 6; ++r)
    worksheet_write_string(rules, static_cast<lxw_row_t>(r + 1), 1, texts[r], nullptr);

  // The bounds are inclusive: 0, 10, 20 and 30 in A4:A7 match. Being first and stopping, this rule
  // keeps the next one off 20 and 30, which are also above 10, so red is left for 40 to 70.
  lxw_conditional_format cell{};
  cell.type = LXW_CONDITIONAL_TYPE_CELL;
  cell.criteria = LXW_CONDITIONAL_CRITERIA_BETWEEN;
  cell.min_value = 0;
  cell.max_value = 30;
  cell.format = green;
  cell.stop_if_true = LXW_TRUE;
  worksheet_conditional_format_range(rules, 1, 0, 10, 0, &cell);
  lxw_conditional_format greater{};
  greater.type = LXW_CONDITIONAL_TYPE_CELL;
  greater.criteria = LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
  greater.value = 10;
  greater.format = red;
  worksheet_conditional_format_range(rules, 1, 0, 10, 0, &greater);
  // The three arrays run in parallel, one entry per rule. "APP" is in capitals because Excel's
  // text rules ignore case: it matches both apples and the pineapple. "cherry pie" meets the other
  // three rules at once, so their formats have to be combined by priority.
  const lxw_conditional_criteria text_criteria[] = {
      LXW_CONDITIONAL_CRITERIA_TEXT_CONTAINING, LXW_CONDITIONAL_CRITERIA_TEXT_NOT_CONTAINING,
      LXW_CONDITIONAL_CRITERIA_TEXT_BEGINS_WITH, LXW_CONDITIONAL_CRITERIA_TEXT_ENDS_WITH};
  const char* text_values[] = {"APP", "an", "ch", "pie"};
  lxw_format* text_formats[] = {bold, italic_blue, red, green};
  for (int i = 0; i < 4; ++i) {
    lxw_conditional_format text{};
    text.type = LXW_CONDITIONAL_TYPE_TEXT;
    text.criteria = text_criteria[i];
    text.value_string = const_cast<char*>(text_values[i]);
    text.format = text_formats[i];
    worksheet_conditional_format_range(rules, 1, 1, 6, 1, &text);
  }
  lxw_conditional_format duplicate{};
  duplicate.type = LXW_CONDITIONAL_TYPE_DUPLICATE;
  duplicate.format = row_fill;
  worksheet_conditional_format_range(rules, 1, 1, 6, 1, &duplicate);
  lxw_conditional_format unique{};
  unique.type = LXW_CONDITIONAL_TYPE_UNIQUE;
  unique.format = wrapped;
  worksheet_conditional_format_range(rules, 1, 1, 6, 1, &unique);
  // The formula is written for the first cell of the range, C2, and its row moves with each cell
  // while the $ holds the columns. A is above 0 from row 5 on and G is blank throughout, so C5:C11
  // match.
  lxw_conditional_format formula{};
  formula.type = LXW_CONDITIONAL_TYPE_FORMULA;
  formula.value_string = const_cast<char*>("=AND($A2>0,ISBLANK($G2))");
  formula.format = bold;
  worksheet_conditional_format_range(rules, 1, 2, 10, 2, &formula);
  lxw_conditional_format two{};
  two.type = LXW_CONDITIONAL_2_COLOR_SCALE;
  worksheet_conditional_format_range(rules, 1, 3, 10, 3, &two);
  // The middle colour sits at the median of E2:E11, which is 50.5, halfway between 46 and 55.
  lxw_conditional_format three{};
  three.type = LXW_CONDITIONAL_3_COLOR_SCALE;
  three.mid_rule_type = LXW_CONDITIONAL_RULE_TYPE_PERCENTILE;
  three.mid_value = 50;
  worksheet_conditional_format_range(rules, 1, 4, 10, 4, &three);
  // Covers the same cells as the two cell rules; A2 and A3, holding -20 and -10, are the ones
  // drawn in the negative colour.
  lxw_conditional_format bar{};
  bar.type = LXW_CONDITIONAL_DATA_BAR;
  bar.data_bar_2010 = LXW_TRUE;
  bar.bar_negative_color = 0xFF0000;
  worksheet_conditional_format_range(rules, 1, 0, 10, 0, &bar);
  // With the library's default thresholds of 33 and 67 percent, the limits over 11 to 110 are
  // about 43.7 and 77.3, giving three, four and three cells per arrow.
  lxw_conditional_format arrows{};
  arrows.type = LXW_CONDITIONAL_TYPE_ICON_SETS;
  arrows.icon_style = LXW_CONDITIONAL_ICONS_3_ARROWS_COLORED;
  worksheet_conditional_format_range(rules, 1, 5, 10, 5, &arrows);
  // Shares C2:C11 with the formula rule, so these cells need a font change and an icon together.
  // Reversing gives the smallest values the icon that otherwise marks the largest.
  lxw_conditional_format quarters{};
  quarters.type = LXW_CONDITIONAL_TYPE_ICON_SETS;
  quarters.icon_style = LXW_CONDITIONAL_ICONS_5_QUARTERS;
  quarters.reverse_icons = LXW_TRUE;
  worksheet_conditional_format_range(rules, 1, 2, 10, 2, &quarters);
  // Added after all the others, so switching it on leaves their priorities unchanged.
  if (options.with_time_period) {
    lxw_conditional_format yesterday{};
    yesterday.type = LXW_CONDITIONAL_TYPE_TIME_PERIOD;
    yesterday.criteria = LXW_CONDITIONAL_CRITERIA_TIME_PERIOD_YESTERDAY;
    yesterday.format = bold;
    worksheet_conditional_format_range(rules, 1, 0, 10, 0, &yesterday);
  }

  // Values: rich strings, booleans, formula results, row and column formats, a split pane.
  worksheet_split_panes(values, 30, 20);
  // No cell is written in columns D:E or in row 5, so these formats must come from the column and
  // the row themselves.
  worksheet_set_column(values, 3, 4, 14, wrapped);
  worksheet_set_row(values, 4, 18, row_fill);
  // A null format leaves a fragment in the cell's own font. The list handed to the library has to
  // end with a null pointer, which is how it finds the last fragment.
  lxw_rich_string_tuple plain = {nullptr, const_cast<char*>("plain ")};
  lxw_rich_string_tuple strong = {bold, const_cast<char*>("bold ")};
  lxw_rich_string_tuple tinted = {italic_blue, const_cast<char*>("blue")};
  lxw_rich_string_tuple* rich[] = {&plain, &strong, &tinted, nullptr};
  worksheet_write_rich_string(values, 0, 0, rich, nullptr);
  worksheet_write_boolean(values, 1, 0, 1, boxed);
  worksheet_write_boolean(values, 2, 0, 0, nullptr);
  worksheet_write_number(values, 3, 0, 1234.5, boxed);
  // Small enough that the number is stored in exponent form, which a reader has to accept.
  worksheet_write_number(values, 3, 1, 0.0000001, nullptr);
  // The library does not calculate, so results are supplied by hand; this one agrees with A4,
  // 1234.5 * 2 = 2469. The next formula has a text result, which is stored as a different cell
  // type.
  worksheet_write_formula_num(values, 5, 0, "=A4*2", nullptr, 2469);
  worksheet_write_formula_str(values, 6, 0, "=\"a\"&\"b\"", nullptr, "ab");
  worksheet_write_string(values, 7, 2, "unstyled", nullptr);

  // Long: 30,000 rows; only the first 20,000 are previewed, so the scale from row 19,990 colours 11 cells.
  for (int r = 0; r < options.long_rows; ++r)
    worksheet_write_number(lengthy, static_cast<lxw_row_t>(r), 0, r, r % 1000 == 0 ? bold : nullptr);
  // The range begins at zero-based row 19989 and ends with the last row written, so it straddles
  // the preview's cut and follows `long_rows`.
  lxw_conditional_format long_scale{};
  long_scale.type = LXW_CONDITIONAL_2_COLOR_SCALE;
  worksheet_conditional_format_range(lengthy, 19989, 0, static_cast<lxw_row_t>(options.long_rows - 1), 0,
                                     &long_scale);
  worksheet_freeze_panes(lengthy, 2, 0);

  worksheet_write_string(hidden, 0, 0, "hidden text", bold);
  worksheet_hide(hidden);
  // The workbook should open on a visible sheet, so the first one is made active explicitly after
  // the last is hidden.
  worksheet_activate(rules);
  // Closing writes the file and also frees the book, its sheets and formats, so it has to be the
  // last use of them.
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write the workbook");
}

}  // namespace tarvo::test
