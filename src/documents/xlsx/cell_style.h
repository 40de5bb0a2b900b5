#pragma once
// The one flat formatting record of the spreadsheet preview, in the forms the front end draws directly
// (colour texts "#RRGGBB", border texts "2px dashed"), the workbook reader's style model it is made from,
// and the interning that gives equal styles one number in a document's style list.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::documents::xlsx {

// The workbook theme's 12 colour slots (dk1, lt1, dk2, lt2, accent1..6, hlink, folHlink); empty: not set.
using ThemeColors = std::array<std::optional<std::string>, 12>;

struct StyleBorder {
  std::string style;  // "1px solid", "2px dashed", "3px double", ...
  std::string color;  // "#RRGGBB"
  bool operator==(const StyleBorder&) const = default;
};

struct CellStyle {
  std::optional<std::string> background_color;
  std::optional<std::string> color;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<std::string> underline;
  std::optional<bool> strikethrough;
  std::optional<std::string> font_family;
  std::optional<float> font_size;
  std::optional<std::string> vertical_align;
  std::optional<std::string> horizontal;
  std::optional<std::string> vertical;
  std::optional<bool> wrap_text;
  std::optional<std::uint16_t> text_rotation;
  std::optional<std::uint32_t> indent;
  std::optional<bool> shrink_to_fit;
  std::optional<StyleBorder> border_top;
  std::optional<StyleBorder> border_right;
  std::optional<StyleBorder> border_bottom;
  std::optional<StyleBorder> border_left;
  bool operator==(const CellStyle&) const = default;
};

// An alignment as a worksheet or cell format writes it; false and 0 are present values.
struct AlignmentRecord {
  std::optional<std::string> horizontal;
  std::optional<std::string> vertical;
  std::optional<std::uint32_t> indent;
  std::optional<std::uint16_t> text_rotation;
  std::optional<bool> wrap_text;
  std::optional<bool> shrink_to_fit;
  bool operator==(const AlignmentRecord&) const = default;
};

// ---- the workbook reader's style model ----

// A colour as the workbook writes it: its attributes as read, resolved only against a theme.
struct ReaderColor {
  std::optional<std::string> rgb;        // ARGB or RGB hexadecimal text
  std::optional<std::uint64_t> theme;    // index into the theme's slots
  std::optional<std::uint64_t> indexed;  // index into the legacy palette
  std::optional<std::string> tint;       // a decimal number from -1 to 1, as written
};

struct ReaderFont {
  std::optional<ReaderColor> color;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  std::optional<std::string> underline;  // "single", "double", "singleAccounting", "doubleAccounting", "none"
  std::optional<std::string> name;
  std::optional<double> size;                 // points
  std::optional<std::string> vertical_align;  // "baseline", "subscript", "superscript"
};

struct ReaderFill {  // a pattern fill
  std::optional<ReaderColor> foreground;
  std::optional<ReaderColor> background;
};

struct ReaderAlignment {
  std::optional<std::string> horizontal;
  std::optional<std::string> vertical;
  std::optional<bool> wrap_text;
  std::optional<std::uint64_t> text_rotation;
};

struct ReaderBorderSide {
  std::optional<std::string> style;  // the line style; absent reads as none
  std::optional<ReaderColor> color;
};

struct ReaderBorders {
  ReaderBorderSide left, right, top, bottom;
};

struct ReaderStyle {
  std::optional<ReaderFont> font;
  std::optional<ReaderFill> fill;
  std::optional<ReaderAlignment> alignment;
  std::optional<ReaderBorders> borders;
};

// ---- operations ----

// A decimal number as the workbook writes one: an optional sign, "NaN" and "inf" included.
template <class Number>
std::optional<Number> parse_xlsx_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  Number value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
std::optional<double> parse_xlsx_double(std::string_view text);

// "#" and six upper-case hexadecimal digits from 6 digits, or 8 with the alpha first; any leading "#"s
// and surrounding white space are dropped. None for anything else.
std::optional<std::string> normalize_color(std::string_view text);

// rgb, else a set theme slot, else the legacy palette; then the tint, when it parses, blends towards
// white or black. None when nothing resolves or the tint is not finite.
std::optional<std::string> resolve_reader_color(const ReaderColor& color, const ThemeColors& theme);

// The 64 entries of the default indexed palette ("#000000" ... "#333333").
const std::array<std::string_view, 64>& indexed_palette();

CellStyle style_from_reader(const ReaderStyle& style, const ThemeColors& theme);
CellStyle font_cell_style(const ReaderFont& font, const ThemeColors& theme);
std::optional<StyleBorder> border_style(const ReaderBorderSide& border, const ThemeColors& theme);
// A line style and a resolved colour into the border's texts; none for no line ("", "none" or absent).
std::optional<StyleBorder> border_side_style(const std::optional<std::string>& line_style,
                                             const std::optional<std::string>& color);

// Every field set in `over` replaces base's.
void overlay_cell_style(CellStyle& base, const CellStyle& over);
// Every field present in the record replaces the style's field of the same name.
void apply_alignment_override(CellStyle& style, const AlignmentRecord& alignment);
bool cell_style_is_empty(const CellStyle& style);

// The record as JSON: the field names in field order, absent fields left out.
nlohmann::ordered_json cell_style_json(const CellStyle& style);

// The styles of one document, each once, numbered in the order they were first interned.
struct StyleList {
  std::vector<CellStyle> styles;
  std::unordered_map<std::string, std::uint32_t> index;  // the style's compact JSON → its number
};

// The style's number, none for an empty style, or the error "Cannot encode spreadsheet style: ..." /
// "Too many spreadsheet styles".
Result<std::optional<std::uint32_t>> intern_cell_style(const ReaderStyle& style, const ThemeColors& theme,
                                                       StyleList& list);
// The same for a style already converted.
Result<std::optional<std::uint32_t>> intern_converted_style(const CellStyle& style, StyleList& list);

}  // namespace tarvo::documents::xlsx
