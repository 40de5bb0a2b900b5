/*
 * Creates a small .xlsx file on disk in one call, so that a parser can be run on the output of a
 * real writer. Sheets and formats are made first, then the cells and rules that refer to them, and
 * closing the book assembles the file. Row and column arguments are zero-based, while the formula
 * texts use A1 names.
 */
#pragma once
// A workbook written by libxlsxwriter with what the extension parser reads: two sheets (one hidden),
// formats with a pattern fill and a diagonal border, column and row formats, frozen panes, formulas,
// conditional formats (cell value, top-N, above average, a data bar with a negative bar colour, icon
// sets), comments with authors and pictures.
#include <xlsxwriter.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::test {

// A 1 x 1 PNG.
inline const std::string& tiny_png() {
  // The length is passed because the bytes contain zeros; without it the string would end at the
  // first one. Being static, the string keeps data() valid for both image calls.
  static const std::string png(
      "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
      "\x89"
      "\x00\x00\x00\x0aIDATx\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d\xb4\x00\x00\x00\x00IEND\xae\x42"
      "\x60\x82",
      67);
  return png;
}

inline void write_extensions_workbook(const std::filesystem::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  if (book == nullptr) throw std::runtime_error("cannot start the workbook");
  lxw_worksheet* data = workbook_add_worksheet(book, "Data");
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");

  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  format_set_align(bold, LXW_ALIGN_CENTER);
  lxw_format* pattern = workbook_add_format(book);
  format_set_pattern(pattern, LXW_PATTERN_LIGHT_GRID);
  format_set_fg_color(pattern, 0xFFC000);
  lxw_format* diagonal = workbook_add_format(book);
  format_set_diag_type(diagonal, LXW_DIAGONAL_BORDER_UP);
  format_set_diag_border(diagonal, LXW_BORDER_THIN);
  lxw_format* column = workbook_add_format(book);
  format_set_text_wrap(column);
  lxw_format* row = workbook_add_format(book);
  format_set_italic(row);

  // Columns D:E and row 10 hold no cells, so these two formats show up only on the column and the
  // row themselves.
  worksheet_set_column(data, 3, 4, 12, column);
  worksheet_set_row(data, 9, 15, row);
  worksheet_freeze_panes(data, 1, 2);
  worksheet_write_string(data, 0, 0, "Header", bold);
  worksheet_write_string(data, 0, 1, "Pattern", pattern);
  worksheet_write_string(data, 0, 2, "Diagonal", diagonal);
  // Gives A2:A7 the values -25, -15, -5, 5, 15 and 25, so the data bar has negatives to colour and
  // the mean is 0.
  for (int r = 1; r <= 6; ++r)
    worksheet_write_number(data, static_cast<lxw_row_t>(r), 0, r * 10 - 35, nullptr);
  worksheet_write_formula(data, 7, 0, "=SUM(A2:A7)", nullptr);
  // The stored result 42 is deliberately not what A8*2 works out to (A2:A7 sum to 0): a reader
  // that returns 42 took the stored value and did not calculate.
  worksheet_write_formula_num(data, 8, 0, "=A8*2", nullptr, 42);

  // Strictly greater than 5, so 15 and 25 match and the 5 in A5 does not.
  lxw_conditional_format cell{};
  cell.type = LXW_CONDITIONAL_TYPE_CELL;
  cell.criteria = LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
  cell.value = 5;
  cell.format = bold;
  worksheet_conditional_format_range(data, 1, 0, 6, 0, &cell);
  lxw_conditional_format top{};
  top.type = LXW_CONDITIONAL_TYPE_TOP;
  top.value = 2;
  top.format = bold;
  worksheet_conditional_format_range(data, 1, 0, 6, 0, &top);
  lxw_conditional_format average{};
  average.type = LXW_CONDITIONAL_TYPE_AVERAGE;
  average.criteria = LXW_CONDITIONAL_CRITERIA_AVERAGE_ABOVE;
  average.format = bold;
  worksheet_conditional_format_range(data, 1, 0, 6, 0, &average);
  lxw_conditional_format bar{};
  bar.type = LXW_CONDITIONAL_DATA_BAR;
  bar.data_bar_2010 = LXW_TRUE;
  bar.bar_negative_color = 0xFF0000;
  worksheet_conditional_format_range(data, 1, 0, 6, 0, &bar);
  lxw_conditional_format icons{};
  icons.type = LXW_CONDITIONAL_TYPE_ICON_SETS;
  icons.icon_style = LXW_CONDITIONAL_ICONS_3_ARROWS_COLORED;
  worksheet_conditional_format_range(data, 1, 0, 6, 0, &icons);

  lxw_comment_options ann{};
  ann.author = const_cast<char*>("Ann");
  worksheet_write_comment_opt(data, 1, 1, "Check this value", &ann);
  lxw_comment_options bob{};
  bob.author = const_cast<char*>("Bob");
  worksheet_write_comment_opt(data, 2, 1, "Looks fine", &bob);

  lxw_image_options moving{};
  moving.object_position = LXW_OBJECT_MOVE_AND_SIZE;
  moving.description = const_cast<char*>("A dot");
  const auto* png = reinterpret_cast<const unsigned char*>(tiny_png().data());
  worksheet_insert_image_buffer_opt(data, 3, 5, png, tiny_png().size(), &moving);
  worksheet_insert_image_buffer(data, 12, 1, png, tiny_png().size());

  worksheet_write_formula(hidden, 0, 0, "=Data!A8", nullptr);
  worksheet_write_string(hidden, 1, 0, "hidden text", bold);
  worksheet_hide(hidden);
  worksheet_activate(data);
  // Closing writes the file and frees the book with its sheets and formats, so none of those
  // pointers may be used afterwards.
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write the workbook");
}

}  // namespace tarvo::test
