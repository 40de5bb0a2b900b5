/*
 * Turns the styles part of a workbook into one finished CellStyle per cell format, and holds the
 * attribute, colour and cell reference readers. Theme colours have to be read first, because the
 * font, fill and border readers take them. read_static_styles walks the same XML four times, for
 * fonts, fills, borders and formats, then resolves the master formats and lays the cell formats
 * over them. Formats point into the other lists by position, so an element without content still
 * adds an entry. A parse error is returned with the name of the list, except for the theme, which
 * comes back empty.
 */
#include "runtime/preview/xlsx/styles.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tarvo::runtime::preview::xlsx {

namespace {

constexpr std::uint64_t kColumnValueLimit = 165191050;

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading plus is allowed, then digits only: +7 gives 7, while -1, 1.5 and a blank give
  // nothing. A number too big for T also gives nothing, such as 70000 for 16 bits, so a value is
  // not cut short.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> unsigned_attribute(const XmlEvent& e, std::string_view name) {
  auto text = e.attribute(name);
  if (!text) return std::nullopt;
  return parse_unsigned<T>(*text);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One walk over the whole part: every tag event goes to `on_tag`; a reader error ends it with its text.
template <class OnTag>
Status walk_tags(std::string_view xml, OnTag&& on_tag) {
  // The callback gets start, empty and end tags but no text, and it cannot stop the walk: a return
  // in it only finishes the current tag.
  XmlPullReader reader(xml);
  for (;;) {
    auto event = reader.next();
    if (!event) return fail(event.error().message());
    if (event->kind == XmlEventKind::end_of_document) return {};
    if (event->is_tag() || event->kind == XmlEventKind::end_tag) on_tag(*event);
  }
}

bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::start_tag; }
bool is_empty(const XmlEvent& e) { return e.kind == XmlEventKind::empty_tag; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::end_tag; }

// A font child changes the font record by its local name.
void apply_font_property(CellStyle& font, const XmlEvent& e, const ThemeColors& theme) {
  // read_fonts passes no end tags here. A closing tag has no val and would read as true, so the
  // end of a b element with val 0 would switch bold on.
  const std::string_view name = e.local_name();
  const auto flag = [&](std::optional<bool>& field) {
    if (read_bool_attribute(e, "val").value_or(true))
      field = true;
    else
      field.reset();
  };
  if (name == "b") {
    flag(font.bold);
  } else if (name == "i") {
    flag(font.italic);
  } else if (name == "strike") {
    flag(font.strikethrough);
  } else if (name == "u") {
    // A u without a val means a single underline; none leaves the field as it was, which is unset
    // in a fresh font.
    const auto val = e.attribute("val");
    if (!val)
      font.underline = "single";
    else if (*val != "none")
      font.underline = *val;
  } else if (name == "sz") {
    const auto val = e.attribute("val");
    const auto size = val ? parse_xlsx_double(*val) : std::nullopt;
    const auto f = size ? static_cast<float>(*size) : 0.0f;
    // The check comes after the narrowing to float, so a size that turns into zero there, like
    // 1e-60, clears the field too.
    if (size && std::isfinite(f) && f > 0)
      font.font_size = f;
    else
      font.font_size.reset();
  } else if (name == "name") {
    auto val = e.attribute("val");
    if (val && !val->empty())
      font.font_family = std::move(*val);
    else
      font.font_family.reset();
  } else if (name == "color") {
    font.color = resolve_color(e, theme);
  } else if (name == "vertAlign") {
    font.vertical_align = e.attribute("val");
  }
}

// A font element counts only inside fonts. This keeps those of differential formats out of the
// list, where they would shift the positions that fontId refers to.
Result<std::vector<CellStyle>> read_fonts(std::string_view xml, const ThemeColors& theme) {
  std::vector<CellStyle> fonts;
  bool in_fonts = false;
  std::optional<CellStyle> open;
  auto walked = walk_tags(xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "fonts") {
      in_fonts = is_start(e);
      open.reset();
    } else if (name == "font" && in_fonts) {
      if (is_start(e)) {
        open = CellStyle{};
      } else {
        // Reached by empty and closing tags. An empty tag has no open record and adds a blank
        // style, so the fonts after it keep their index.
        fonts.push_back(open.value_or(CellStyle{}));
        open.reset();
      }
    } else if (open && !is_end(e)) {
      apply_font_property(*open, e, theme);
    }
  });
  if (!walked) return fail("Cannot parse XLSX fonts: " + walked.error().message());
  return fonts;
}

Result<std::vector<CellStyle>> read_fills(std::string_view xml, const ThemeColors& theme) {
  struct OpenFill {
    std::string pattern;
    std::optional<std::string> foreground, background;
  };
  std::vector<CellStyle> fills;
  bool in_fills = false;
  std::optional<OpenFill> open;
  auto walked = walk_tags(xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "fills") {
      in_fills = is_start(e);
      open.reset();
    } else if (name == "fill" && in_fills) {
      if (is_start(e)) {
        open = OpenFill{};
        return;
      }
      CellStyle fill;
      // A pattern fill shows its foreground colour and falls back to the background one. When the
      // pattern is none or missing, as in a gradient fill, no colour is set, but the entry is
      // still added.
      if (open && !open->pattern.empty() && open->pattern != "none")
        fill.background_color = open->foreground ? open->foreground : open->background;
      fills.push_back(std::move(fill));
      open.reset();
    } else if (open && !is_end(e)) {
      if (name == "patternFill")
        open->pattern = e.attribute("patternType").value_or("");
      else if (name == "fgColor")
        open->foreground = resolve_color(e, theme);
      else if (name == "bgColor")
        open->background = resolve_color(e, theme);
    }
  });
  if (!walked) return fail("Cannot parse XLSX fills: " + walked.error().message());
  return fills;
}

Result<std::vector<CellStyle>> read_borders(std::string_view xml, const ThemeColors& theme) {
  struct OpenSide {
    std::string name;
    std::optional<std::string> style, color;
  };
  std::vector<CellStyle> borders;
  bool in_borders = false;
  std::optional<CellStyle> open;
  std::optional<OpenSide> side;
  const auto set_side = [&](std::string_view name, std::optional<StyleBorder> border) {
    if (name == "top")
      open->border_top = std::move(border);
    else if (name == "right")
      open->border_right = std::move(border);
    else if (name == "bottom")
      open->border_bottom = std::move(border);
    else
      open->border_left = std::move(border);
  };
  auto walked = walk_tags(xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "borders") {
      in_borders = is_start(e);
      open.reset();
      side.reset();
    } else if (name == "border" && in_borders) {
      if (is_start(e)) {
        open = CellStyle{};
      } else {
        borders.push_back(open.value_or(CellStyle{}));
        open.reset();
      }
      // A side that was left unclosed must not reach into the next border.
      side.reset();
    } else if (open && (name == "top" || name == "right" || name == "bottom" || name == "left")) {
      // An empty side tag has no child to carry a colour, so it is finished here. A start tag
      // waits for its closing tag, because the colour comes in between.
      if (is_empty(e)) {
        set_side(name, border_side_style(e.attribute("style"), std::nullopt));
      } else if (is_start(e)) {
        side = OpenSide{std::string(name), e.attribute("style"), std::nullopt};
      } else if (side && side->name == name) {
        set_side(name, border_side_style(side->style, side->color));
        side.reset();
      }
    } else if (side && name == "color" && !is_end(e)) {
      side->color = resolve_color(e, theme);
    }
  });
  if (!walked) return fail("Cannot parse XLSX borders: " + walked.error().message());
  return borders;
}

struct FormatLists {
  std::vector<CellFormat> masters;
  std::vector<CellFormat> cells;
};

Result<FormatLists> read_formats(std::string_view xml) {
  FormatLists lists;
  // Points at the list that xf entries go to and is null outside both sections. It points at the
  // vector object itself, so it stays valid while the vector grows.
  std::vector<CellFormat>* selected = nullptr;
  std::optional<CellFormat> open;
  auto walked = walk_tags(xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "cellStyleXfs" || name == "cellXfs") {
      selected = is_start(e) ? (name == "cellXfs" ? &lists.cells : &lists.masters) : nullptr;
      open.reset();
    } else if (name == "xf" && selected) {
      if (is_start(e)) {
        open = read_cell_format(e);
      } else if (is_empty(e)) {
        selected->push_back(read_cell_format(e));
      } else {
        selected->push_back(open.value_or(CellFormat{}));
        open.reset();
      }
    } else if (open && name == "alignment" && !is_end(e)) {
      open->alignment = read_format_alignment(e);
    }
  });
  if (!walked) return fail("Cannot parse XLSX cell styles: " + walked.error().message());
  return lists;
}

template <class T>
const T* at(const std::vector<T>& list, const std::optional<std::size_t>& id) {
  // A missing id and one past the end both give null. The pointer holds only while the list is
  // unchanged.
  return id && *id < list.size() ? &list[*id] : nullptr;
}

CellStyle resolve_cell_format(const CellFormat& format, const CellStyle* base,
                              const std::vector<CellStyle>& fonts, const std::vector<CellStyle>& fills,
                              const std::vector<CellStyle>& borders) {
  // Starts from the master format and replaces whole groups. Font, fill and border stay as the
  // master has them when the apply flag is false or the id has no entry; alignment stays when the
  // format has none.
  CellStyle style = base ? *base : CellStyle{};
  if (const CellStyle* font = format.apply_font ? at(fonts, format.font_id) : nullptr) {
    // The master's font goes first: with a bold master and a plain cell font, the result must not
    // be bold.
    style.color.reset();
    style.bold.reset();
    style.italic.reset();
    style.underline.reset();
    style.strikethrough.reset();
    style.font_family.reset();
    style.font_size.reset();
    style.vertical_align.reset();
    overlay_cell_style(style, *font);
  }
  // Assigned even when unset, so a cell fill of none removes the master's colour.
  if (const CellStyle* fill = format.apply_fill ? at(fills, format.fill_id) : nullptr)
    style.background_color = fill->background_color;
  if (const CellStyle* border = format.apply_border ? at(borders, format.border_id) : nullptr) {
    style.border_top = border->border_top;
    style.border_right = border->border_right;
    style.border_bottom = border->border_bottom;
    style.border_left = border->border_left;
  }
  // All six fields are cleared together, so an alignment that sets only wrapText also drops the
  // master's horizontal value.
  if (format.alignment) {
    style.horizontal.reset();
    style.vertical.reset();
    style.wrap_text.reset();
    style.shrink_to_fit.reset();
    style.text_rotation.reset();
    style.indent.reset();
    overlay_cell_style(style, *format.alignment);
  }
  return style;
}

}  // namespace

// An absent attribute gives nothing, so that callers pick their own default. 1 and true in any
// letter case give true; other values, such as 0, yes or an empty text, give false.
std::optional<bool> read_bool_attribute(const XmlEvent& element, std::string_view name) {
  const auto value = element.attribute(name);
  if (!value) return std::nullopt;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::optional<std::size_t> read_unsigned_attribute(const XmlEvent& element, std::string_view name) {
  return unsigned_attribute<std::size_t>(element, name);
}

std::uint32_t read_split_attribute(const XmlEvent& element, std::string_view name) {
  const auto text = element.attribute(name);
  const auto value = text ? parse_xlsx_double(*text) : std::nullopt;
  if (!value || !std::isfinite(*value) || *value <= 0) return 0;
  const double rounded = std::round(*value);
  // The bound is tested before the cast, since casting a double outside the 32-bit range is
  // undefined. 2.5 rounds to 3, 0.4 to 0, and 5e9 is held at 4294967295.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

std::optional<std::string> read_color_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalize_color(*text);
}

// Gathers the four attributes without choosing between them; the choice is left to
// resolve_reader_color. An index that is not a plain number counts as absent.
ReaderColor read_reader_color(const XmlEvent& e) {
  ReaderColor color;
  color.rgb = e.attribute("rgb");
  color.theme = unsigned_attribute<std::uint64_t>(e, "theme");
  color.indexed = unsigned_attribute<std::uint64_t>(e, "indexed");
  color.tint = e.attribute("tint");
  return color;
}

std::optional<std::string> resolve_color(const XmlEvent& element, const ThemeColors& theme) {
  return resolve_reader_color(read_reader_color(element), theme);
}

CellFormat read_cell_format(const XmlEvent& xf) {
  CellFormat format;
  format.font_id = read_unsigned_attribute(xf, "fontId");
  format.fill_id = read_unsigned_attribute(xf, "fillId");
  format.border_id = read_unsigned_attribute(xf, "borderId");
  format.xf_id = read_unsigned_attribute(xf, "xfId");
  // A missing apply flag counts as true, so an id alone is enough to bring in its font, fill or
  // border.
  format.apply_font = read_bool_attribute(xf, "applyFont").value_or(true);
  format.apply_fill = read_bool_attribute(xf, "applyFill").value_or(true);
  format.apply_border = read_bool_attribute(xf, "applyBorder").value_or(true);
  return format;
}

AlignmentRecord read_alignment_record(const XmlEvent& e) {
  AlignmentRecord record;
  record.horizontal = e.attribute("horizontal");
  record.vertical = e.attribute("vertical");
  record.indent = unsigned_attribute<std::uint32_t>(e, "indent");
  record.text_rotation = unsigned_attribute<std::uint16_t>(e, "textRotation");
  record.wrap_text = read_bool_attribute(e, "wrapText");
  record.shrink_to_fit = read_bool_attribute(e, "shrinkToFit");
  return record;
}

// Values equal to the defaults are left unset: general, bottom, false and 0. The result still
// counts as an alignment in resolve_cell_format, so general over a centred master gives no
// horizontal value.
CellStyle read_format_alignment(const XmlEvent& e) {
  const AlignmentRecord record = read_alignment_record(e);
  CellStyle style;
  if (record.horizontal && *record.horizontal != "general") style.horizontal = record.horizontal;
  if (record.vertical && *record.vertical != "bottom") style.vertical = record.vertical;
  if (record.wrap_text.value_or(false)) style.wrap_text = true;
  if (record.shrink_to_fit.value_or(false)) style.shrink_to_fit = true;
  if (record.text_rotation.value_or(0) != 0) style.text_rotation = record.text_rotation;
  if (record.indent.value_or(0) != 0) style.indent = record.indent;
  return style;
}

void set_theme_slot_color(ThemeColors& theme, std::optional<std::size_t> slot, const XmlEvent& element) {
  if (!slot || *slot >= theme.size()) return;
  auto value = element.attribute("val");
  if (!value) value = element.attribute("lastClr");
  if (auto color = read_color_value(value)) theme[*slot] = std::move(color);
}

ThemeColors read_theme_colors(std::string_view theme_xml) {
  // The position in this list is the slot number in ThemeColors, so the order matters.
  static constexpr std::array<std::string_view, 12> kSlots = {"dk1",     "lt1",     "dk2",     "lt2",
                                                              "accent1", "accent2", "accent3", "accent4",
                                                              "accent5", "accent6", "hlink",   "folHlink"};
  ThemeColors theme;
  bool in_scheme = false;
  std::optional<std::size_t> active;
  auto walked = walk_tags(theme_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "clrScheme") {
      if (!is_empty(e)) in_scheme = is_start(e);
      active.reset();
      return;
    }
    if (in_scheme) {
      for (std::size_t i = 0; i < kSlots.size(); ++i) {
        if (name != kSlots[i]) continue;
        // The slot's own tag only marks which slot is active; the colour comes from the sysClr or
        // srgbClr tag inside it.
        if (is_start(e))
          active = i;
        else if (is_end(e))
          active.reset();
        return;
      }
    }
    if (active && (name == "sysClr" || name == "srgbClr") && !is_end(e))
      set_theme_slot_color(theme, active, e);
  });
  // Colours read before the error are thrown away, and the caller sees an empty table and no
  // error.
  if (!walked) return ThemeColors{};
  return theme;
}

// Sheet1!$B$3 gives row 3 and column 2, row first. The sheet name and dollar signs are dropped; a
// text that lacks letters or digits gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_cell_position(std::string_view text) {
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) text = text.substr(bang + 1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '$') cleaned += c;
  const std::size_t digit = cleaned.find_first_of("0123456789");
  if (digit == std::string::npos || digit == 0) return std::nullopt;
  std::uint64_t column = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    char c = cleaned[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z' || column >= kColumnValueLimit) return std::nullopt;
    // Letters are digits of base 26 counted from 1: for AB, A gives 1 and B makes it 1 * 26 + 2 =
    // 28.
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  const auto row = parse_unsigned<std::uint32_t>(std::string_view(cleaned).substr(digit));
  if (!row) return std::nullopt;
  return std::pair{*row, static_cast<std::uint32_t>(column)};
}

// Corners may come in either order: C5:A2 gives rows 2 to 5 and columns 1 to 3. When the second
// corner is missing or unreadable, the range is the first cell alone; text after a second colon is
// ignored.
std::optional<CellRange> read_cell_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto first = read_cell_position(text.substr(0, colon));
  if (!first) return std::nullopt;
  auto second = first;
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    if (auto other = read_cell_position(rest)) second = other;
  }
  return CellRange{std::min(first->first, second->first), std::min(first->second, second->second),
                   std::max(first->first, second->first), std::max(first->second, second->second)};
}

std::vector<CellRange> read_range_list(std::string_view text) {
  std::vector<CellRange> ranges;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > pos) {
      // Unreadable items are left out; the others keep their order, repeats included.
      if (auto range = read_cell_range(text.substr(pos, end - pos))) ranges.push_back(*range);
    }
    pos = end;
  }
  return ranges;
}

Result<std::vector<CellStyle>> read_static_styles(std::string_view styles_xml, const ThemeColors& theme) {
  auto fonts = read_fonts(styles_xml, theme);
  if (!fonts) return fail(fonts.error());
  auto fills = read_fills(styles_xml, theme);
  if (!fills) return fail(fills.error());
  auto borders = read_borders(styles_xml, theme);
  if (!borders) return fail(borders.error());
  auto formats = read_formats(styles_xml);
  if (!formats) return fail(formats.error());
  // Masters are resolved without a base and before the cells, which look them up by xfId. A cell
  // format without a valid xfId starts from a blank style.
  std::vector<CellStyle> masters;
  masters.reserve(formats->masters.size());
  for (const auto& master : formats->masters)
    masters.push_back(resolve_cell_format(master, nullptr, *fonts, *fills, *borders));
  // Keeps the order of cellXfs, so a cell's style index picks its entry directly.
  std::vector<CellStyle> styles;
  styles.reserve(formats->cells.size());
  for (const auto& cell : formats->cells)
    styles.push_back(resolve_cell_format(cell, at(masters, cell.xf_id), *fonts, *fills, *borders));
  return styles;
}

}  // namespace tarvo::runtime::preview::xlsx
