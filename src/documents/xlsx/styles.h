#pragma once
// Workbook styles and colours read from the package's own XML: the static style of every cell format of
// xl/styles.xml resolved into one CellStyle, colour resolution against the theme, the border and
// alignment forms, and the small attribute and cell-reference readers every workbook pass shares.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "documents/xlsx/cell_style.h"
#include "documents/xml_pull.h"

namespace tarvo::documents::xlsx {

// One `xf` element.
struct CellFormat {
  std::optional<std::size_t> font_id;
  std::optional<std::size_t> fill_id;
  std::optional<std::size_t> border_id;
  std::optional<std::size_t> xf_id;
  bool apply_font = true;
  bool apply_fill = true;
  bool apply_border = true;
  std::optional<AlignmentRecord> alignment;  // the format alignment: defaults already dropped
};

// 1-based, the first corner the top-left one.
struct CellRange {
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
  bool operator==(const CellRange&) const = default;
};

// One CellStyle per `xf` of `cellXfs`, in document order. Errors: "Cannot parse XLSX fonts: ",
// "... fills: ", "... borders: " or "... cell styles: " followed by the XML reader's error.
Result<std::vector<CellStyle>> read_static_styles(std::string_view styles_xml, const ThemeColors& theme);

// A `color`, `fgColor` or `bgColor` element's colour.
std::optional<std::string> resolve_color(const XmlEvent& element, const ThemeColors& theme);
// The attributes of a colour element as the reader style model holds them.
ReaderColor read_reader_color(const XmlEvent& element);

CellFormat read_cell_format(const XmlEvent& xf);
// Only what is not the default: no "general", no "bottom", flags only when true, numbers only when not 0.
CellStyle read_format_alignment(const XmlEvent& alignment);
// The same kept as a record.
AlignmentRecord read_format_alignment_record(const XmlEvent& alignment);
// Every value as written.
AlignmentRecord read_alignment_record(const XmlEvent& alignment);

// Absent when missing; true for "1" or "true" in any letter case; false otherwise.
std::optional<bool> read_bool_attribute(const XmlEvent& element, std::string_view name);
// ASCII digits with one optional "+"; none on anything else or an overflow.
std::optional<std::size_t> read_unsigned_attribute(const XmlEvent& element, std::string_view name);
// xSplit / ySplit: a finite number above 0 rounded half away from zero and capped at 4294967295, else 0.
std::uint32_t read_split_attribute(const XmlEvent& element, std::string_view name);
// The normalize_color rule on an optional text.
std::optional<std::string> read_color_value(const std::optional<std::string>& text);

// The theme's 12 slot colours from xl/theme/theme1.xml's colour scheme; all slots empty on a read error.
ThemeColors read_theme_colors(std::string_view theme_xml);

// Sets a theme slot from a `srgbClr` or `sysClr` element: its `val`, or `lastClr` only when `val` is
// missing; an unreadable value leaves the slot as it was.
void set_theme_slot_color(ThemeColors& theme, std::optional<std::size_t> slot, const XmlEvent& element);

// (row, column), 1-based; the part after the last "!", "$" dropped.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_cell_position(std::string_view text);
std::optional<CellRange> read_cell_range(std::string_view text);
std::vector<CellRange> read_range_list(std::string_view text);

}  // namespace tarvo::documents::xlsx
