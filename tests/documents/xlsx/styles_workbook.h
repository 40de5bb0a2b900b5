#pragma once
// A workbook written by libxlsxwriter whose cells use every kind of formatting the static style reader
// resolves: font flags, underline kinds, scripts, named fonts and sizes, theme and RGB font colours, solid
// and patterned fills, every border line style with and without colour, and alignments with wrap,
// rotation, indent and shrink.
#include <xlsxwriter.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvo::test {

inline void write_styles_workbook(const std::filesystem::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  if (book == nullptr) throw std::runtime_error("cannot start the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Styles");
  int row = 0;
  const auto put = [&](lxw_format* format, const char* text) {
    worksheet_write_string(sheet, static_cast<lxw_row_t>(row++), 0, text, format);
  };
  const auto format = [&] { return workbook_add_format(book); };

  lxw_format* f = format();
  format_set_bold(f);
  format_set_italic(f);
  format_set_font_strikeout(f);
  put(f, "bold italic struck");
  f = format();
  format_set_underline(f, LXW_UNDERLINE_DOUBLE);
  format_set_font_script(f, LXW_FONT_SUBSCRIPT);
  put(f, "double underline, subscript");
  f = format();
  format_set_underline(f, LXW_UNDERLINE_SINGLE_ACCOUNTING);
  format_set_font_script(f, LXW_FONT_SUPERSCRIPT);
  put(f, "accounting underline, superscript");
  f = format();
  format_set_font_name(f, "Times New Roman");
  format_set_font_size(f, 14.5);
  format_set_font_color(f, 0x1F4E79);
  put(f, "named, sized, coloured");
  f = format();
  format_set_theme(f, 4);
  put(f, "theme colour");
  f = format();
  format_set_bg_color(f, 0xFFC000);
  put(f, "solid fill");
  f = format();
  format_set_pattern(f, LXW_PATTERN_DARK_GRID);
  format_set_fg_color(f, 0xFF0000);
  format_set_bg_color(f, 0x00FF00);
  put(f, "patterned fill");
  f = format();
  format_set_pattern(f, LXW_PATTERN_GRAY_125);
  put(f, "pattern without colour");
  for (std::uint8_t style = LXW_BORDER_THIN; style <= LXW_BORDER_SLANT_DASH_DOT; ++style) {
    f = format();
    format_set_top(f, style);
    format_set_bottom(f, style);
    format_set_left(f, style);
    format_set_right(f, style);
    if (style % 2 == 0) format_set_border_color(f, 0x0070C0);
    put(f, "border");
  }
  f = format();
  format_set_align(f, LXW_ALIGN_CENTER);
  format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  format_set_text_wrap(f);
  put(f, "centred, top, wrapped");
  f = format();
  format_set_rotation(f, 45);
  format_set_align(f, LXW_ALIGN_RIGHT);
  put(f, "rotated");
  f = format();
  format_set_rotation(f, 270);
  put(f, "vertical text");
  f = format();
  format_set_indent(f, 2);
  format_set_shrink(f);
  format_set_align(f, LXW_ALIGN_LEFT);
  put(f, "indented, shrunk");
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write the workbook");
}

}  // namespace tarvo::test
