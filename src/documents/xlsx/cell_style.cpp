/*
 * Converts the workbook reader's fonts, fills, alignments and borders into flat cell styles, with
 * colours resolved against theme and palette, and numbers equal styles once per document. A reader
 * style becomes a cell style, an empty one gets no number, and any other is encoded as JSON text
 * that serves as the lookup key. Overlay, JSON and therefore the key all walk one shared member
 * list, which has to stay in step with the fields of the style record. Absent fields mean "not
 * said", and that is what lets styles be layered.
 */
#include "documents/xlsx/cell_style.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"

namespace tarvo::documents::xlsx {

namespace {

// Numbers are 32-bit, so a list may hold 2^32 styles, numbered 0 to 2^32 - 1. The 64-bit type is
// needed because the limit itself does not fit in 32 bits.
constexpr std::uint64_t kStyleListLimit = std::uint64_t{1} << 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepts; anything else falls through to the upper-case branch
// and gives a meaningless value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::optional<double> parse_xlsx_double(std::string_view text) { return parse_xlsx_number<double>(text); }

namespace {

// Blends each channel towards black for a negative t and towards white otherwise, with t held
// within -1 and 1. The colour has to be "#" and six hexadecimal digits, as they are read by
// position. For "#4080C0" and 0.5, 64 becomes 127.5 + 32 = 159.5, rounded to 160, and the result
// is "#A0C0E0"; with -0.25 each channel is scaled by 0.75, giving "#306090".
std::string tinted(const std::string& color, double t) {
  std::string out = "#";
  for (int i = 0; i < 3; ++i) {
    const double c = hex_value(color[1 + 2 * i]) * 16 + hex_value(color[2 + 2 * i]);
    const double blended =
        t < 0 ? c * (1 + std::max(t, -1.0)) : std::min(t, 1.0) * 255 + (1 - std::min(t, 1.0)) * c;
    out += fmt::format("{:02X}", static_cast<int>(std::clamp(std::round(blended), 0.0, 255.0)));
  }
  return out;
}

// An absent source never clears the target, whereas a present false or 0 does replace it.
template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

// Every member of a style with its JSON key, in the order both the overlay and the JSON take them.
template <class F>
void for_each_style_member(F&& f) {
  // A field added to CellStyle needs a line here. Without it the overlay would drop the field, the
  // JSON would omit it, and two styles differing in it alone would share a key and be interned as
  // one number.
  f("backgroundColor", &CellStyle::background_color);
  f("color", &CellStyle::color);
  f("bold", &CellStyle::bold);
  f("italic", &CellStyle::italic);
  f("underline", &CellStyle::underline);
  f("strikethrough", &CellStyle::strikethrough);
  f("fontFamily", &CellStyle::font_family);
  f("fontSize", &CellStyle::font_size);
  f("verticalAlign", &CellStyle::vertical_align);
  f("horizontal", &CellStyle::horizontal);
  f("vertical", &CellStyle::vertical);
  f("wrapText", &CellStyle::wrap_text);
  f("textRotation", &CellStyle::text_rotation);
  f("indent", &CellStyle::indent);
  f("shrinkToFit", &CellStyle::shrink_to_fit);
  f("borderTop", &CellStyle::border_top);
  f("borderRight", &CellStyle::border_right);
  f("borderBottom", &CellStyle::border_bottom);
  f("borderLeft", &CellStyle::border_left);
}

}  // namespace

const std::array<std::string_view, 64>& indexed_palette() {
  static const std::array<std::string_view, 64> palette = {
      "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
      "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
      "#800000", "#008000", "#000080", "#808000", "#800080", "#008080", "#C0C0C0", "#808080",
      "#9999FF", "#993366", "#FFFFCC", "#CCFFFF", "#660066", "#FF8080", "#0066CC", "#CCCCFF",
      "#000080", "#FF00FF", "#FFFF00", "#00FFFF", "#800080", "#800000", "#008080", "#0000FF",
      "#00CCFF", "#CCFFFF", "#CCFFCC", "#FFFF99", "#99CCFF", "#FF99CC", "#CC99FF", "#FFCC99",
      "#3366FF", "#33CCCC", "#99CC00", "#FFCC00", "#FF9900", "#FF6600", "#666699", "#969696",
      "#003366", "#339966", "#003300", "#333300", "#993300", "#993366", "#333399", "#333333",
  };
  return palette;
}

std::optional<std::string> normalize_color(std::string_view text) {
  text = unicode::trim(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Eight digits carry the alpha in front, which is dropped: "ff3366cc" becomes "#3366CC". Any
  // other length than 6 or 8 is refused, three-digit short forms included.
  if (text.size() == 8) text.remove_prefix(2);
  if (text.size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::optional<std::string> resolve_reader_color(const ReaderColor& color, const ThemeColors& theme) {
  std::optional<std::string> resolved;
  // Malformed rgb text resolves to nothing and so falls through to the theme and then to the
  // palette, just like an absent one. An index past the end or an unset theme slot falls through
  // in the same way.
  if (color.rgb) resolved = normalize_color(*color.rgb);
  if (!resolved && color.theme && *color.theme < theme.size() && theme[*color.theme]) {
    resolved = theme[*color.theme];
  }
  if (!resolved && color.indexed && *color.indexed < indexed_palette().size()) {
    resolved = std::string(indexed_palette()[*color.indexed]);
  }
  if (!resolved) return std::nullopt;
  if (color.tint) {
    // Text that is no number leaves the colour untinted, but "inf" and "NaN" do parse and void the
    // whole colour. The finite check must precede the blend, which would otherwise convert a NaN
    // to int.
    const auto t = parse_xlsx_double(*color.tint);
    if (t) {
      if (!std::isfinite(*t)) return std::nullopt;
      return tinted(*resolved, *t);
    }
  }
  return resolved;
}

std::optional<StyleBorder> border_side_style(const std::optional<std::string>& line_style,
                                             const std::optional<std::string>& color) {
  if (!line_style || line_style->empty() || *line_style == "none") return std::nullopt;
  const std::string& s = *line_style;
  // The default covers each non-empty line style not named below, "thin" for example, so an
  // unknown name still draws a line.
  std::string style = "1px solid";
  if (s == "medium")
    style = "2px solid";
  else if (s == "thick")
    style = "3px solid";
  else if (s == "double")
    style = "3px double";
  else if (s == "dotted")
    style = "1px dotted";
  else if (s == "dashed" || s == "dashDot" || s == "dashDotDot" || s == "slantDashDot")
    style = "1px dashed";
  else if (s == "mediumDashed" || s == "mediumDashDot" || s == "mediumDashDotDot")
    style = "2px dashed";
  return StyleBorder{style, color.value_or("#000000")};
}

std::optional<StyleBorder> border_style(const ReaderBorderSide& border, const ThemeColors& theme) {
  std::optional<std::string> color;
  // A colour that cannot be resolved is passed on as absent and ends up black; the side itself is
  // kept.
  if (border.color) color = resolve_reader_color(*border.color, theme);
  return border_side_style(border.style, color);
}

// Sets only what differs from the default. A font that is not bold leaves the field absent, not
// false, so overlaying its style cannot switch off bold in the style below.
CellStyle font_cell_style(const ReaderFont& font, const ThemeColors& theme) {
  CellStyle style;
  if (font.color) style.color = resolve_reader_color(*font.color, theme);
  if (font.bold) style.bold = true;
  if (font.italic) style.italic = true;
  if (font.strike) style.strikethrough = true;
  if (font.underline && *font.underline != "none") style.underline = font.underline;
  if (font.name) {
    const std::string_view name = unicode::trim(*font.name);
    if (!name.empty()) style.font_family = std::string(name);
  }
  if (font.size) {
    // Tested after narrowing, because the float is what gets stored: a size of 1e-50 is positive
    // as a double but becomes 0 as a float, and is left out.
    const auto size = static_cast<float>(*font.size);
    if (std::isfinite(size) && size > 0) style.font_size = size;
  }
  if (font.vertical_align && (*font.vertical_align == "subscript" || *font.vertical_align == "superscript"))
    style.vertical_align = font.vertical_align;
  return style;
}

CellStyle style_from_reader(const ReaderStyle& reader, const ThemeColors& theme) {
  CellStyle style;
  // Has to come first, since it replaces the whole style and would wipe out a fill, alignment or
  // border set earlier.
  if (reader.font) style = font_cell_style(*reader.font, theme);
  if (reader.fill) {
    const auto& fill = *reader.fill;
    // The foreground wins whenever it is present. If it then fails to resolve, there is no second
    // try with the background.
    const auto& chosen = fill.foreground ? fill.foreground : fill.background;
    if (chosen) style.background_color = resolve_reader_color(*chosen, theme);
  }
  if (reader.alignment) {
    const auto& a = *reader.alignment;
    // The defaults "general", "bottom", no wrapping and rotation 0 are left absent, so a style
    // holding nothing else counts as empty and gets no number. Rotations from 65536 on are
    // skipped, as they would wrap in 16 bits.
    if (a.horizontal && *a.horizontal != "general") style.horizontal = a.horizontal;
    if (a.vertical && *a.vertical != "bottom") style.vertical = a.vertical;
    if (a.wrap_text.value_or(false)) style.wrap_text = true;
    if (a.text_rotation && *a.text_rotation != 0 && *a.text_rotation < 65536)
      style.text_rotation = static_cast<std::uint16_t>(*a.text_rotation);
  }
  if (reader.borders) {
    style.border_top = border_style(reader.borders->top, theme);
    style.border_right = border_style(reader.borders->right, theme);
    style.border_bottom = border_style(reader.borders->bottom, theme);
    style.border_left = border_style(reader.borders->left, theme);
  }
  return style;
}

void overlay_cell_style(CellStyle& base, const CellStyle& over) {
  for_each_style_member([&](const char*, auto member) { take(base.*member, over.*member); });
}

// Unlike the conversion above, this lets a record state a default: a wrap_text of false or a
// rotation of 0 in the record replaces the style's value.
void apply_alignment_override(CellStyle& style, const AlignmentRecord& alignment) {
  take(style.horizontal, alignment.horizontal);
  take(style.vertical, alignment.vertical);
  take(style.indent, alignment.indent);
  take(style.text_rotation, alignment.text_rotation);
  take(style.wrap_text, alignment.wrap_text);
  take(style.shrink_to_fit, alignment.shrink_to_fit);
}

bool cell_style_is_empty(const CellStyle& style) {
  static const CellStyle kEmpty;
  return style == kEmpty;
}

nlohmann::ordered_json cell_style_json(const CellStyle& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for_each_style_member([&](const char* key, auto member) {
    const auto& value = s.*member;
    if (!value) return;
    using Value = std::decay_t<decltype(*value)>;
    // Borders become small objects and font sizes take the float conversion; texts, flags and
    // integers are stored as they are. The choice is made at compile time for each member, so a
    // field of a new type must fit the last branch or get its own.
    if constexpr (std::is_same_v<Value, StyleBorder>)
      j[key] = nlohmann::ordered_json{{"style", value->style}, {"color", value->color}};
    else if constexpr (std::is_same_v<Value, float>)
      j[key] = f32_as_json_number(*value);
    else
      j[key] = *value;
  });
  return j;
}

// Equal styles give equal text, since the members are always written in the same order, and thus
// share a number. Interning two different styles and then the first one again gives 0, 1 and 0.
Result<std::optional<std::uint32_t>> intern_converted_style(const CellStyle& style, StyleList& list) {
  if (cell_style_is_empty(style)) return std::optional<std::uint32_t>();
  std::string key;
  try {
    key = to_json_text(cell_style_json(style));
  } catch (const std::exception& e) {
    // Nothing has been added yet at this point, so a failure leaves the list as it was.
    return fail(std::string("Cannot encode spreadsheet style: ") + e.what());
  }
  // Looked up before the limit is tested, so a style already in the list still gets its number
  // when the list is full.
  if (auto found = list.index.find(key); found != list.index.end()) return std::optional(found->second);
  if (list.styles.size() >= kStyleListLimit) return fail("Too many spreadsheet styles");
  // The number is the position the style is about to take, so it must be read before the push.
  // List and index have to grow together, or later numbers would point at the wrong style.
  const auto number = static_cast<std::uint32_t>(list.styles.size());
  list.styles.push_back(style);
  list.index.emplace(std::move(key), number);
  return std::optional(number);
}

Result<std::optional<std::uint32_t>> intern_cell_style(const ReaderStyle& style, const ThemeColors& theme,
                                                       StyleList& list) {
  return intern_converted_style(style_from_reader(style, theme), list);
}

}  // namespace tarvo::documents::xlsx
