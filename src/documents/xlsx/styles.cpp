/*
 * Turns a workbook's styles part into one finished CellStyle per cell format, and reads the theme
 * colors, alignment records and cell ranges that go with it. Theme colors have to be read first,
 * because fonts, fills and borders resolve their colors against them while the part is walked. One
 * walk feeds four state machines, which fill lists of fonts, fills, borders and formats, and a
 * record's position in its list is the id other records use for it. Only after the walk are the
 * formats resolved, the master formats before the cell formats that build on them.
 */
#include "documents/xlsx/styles.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/digits.h"

namespace tarvo::documents::xlsx {

namespace {

constexpr std::uint64_t kColumnValueLimit = 165191050;

// A missing attribute and one whose text parse_unsigned refuses both come back as nullopt, so
// callers can't tell them apart.
template <class T>
std::optional<T> unsigned_attribute(const XmlEvent& e, std::string_view name) {
  auto text = e.attribute(name);
  if (!text) return std::nullopt;
  return parse_unsigned<T>(*text);
}

// Calls f(index, value) for the first attribute of each of `names`, with its unescaped value, in one
// pass over the tag's attributes; an attribute whose value cannot be unescaped counts as absent.
template <std::size_t N, class F>
void read_named_attributes(const XmlEvent& e, const std::array<std::string_view, N>& names, F&& f) {
  // One buffer serves all the attributes of the tag, and the value handed to f may lie in it. f
  // must copy what it keeps, as the callers do with std::string(v).
  std::string scratch;
  std::array<bool, N> seen{};
  e.for_each_attribute([&](const XmlAttribute& a) {
    for (std::size_t i = 0; i < N; ++i) {
      if (a.name != names[i] || seen[i]) continue;
      // Set before the value is unescaped, so a first attribute with a bad value still shuts out a
      // later one of the same name.
      seen[i] = true;
      if (auto value = xml_attribute_value(a.raw_value, scratch)) f(i, *value);
      return;
    }
  });
}

// "1", or "true" in any letter case.
bool bool_text(std::string_view v) {
  if (v == "1") return true;
  // The length test keeps v[i] in range below. Text that is neither form, such as "0", "yes" or an
  // empty string, is false rather than absent.
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != "true"[i]) return false;
  }
  return true;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One walk over the whole part: every tag event goes to `on_tag`; a reader error ends it with its text.
template <class OnTag>
Status walk_tags(std::string_view xml, OnTag&& on_tag) {
  return walk_xml(xml, [&](const XmlEvent& e) {
    // Text and other events stop here, so the state machines have only start, empty and end tags
    // to handle.
    if (e.is_tag() || e.kind == XmlEventKind::end_tag) on_tag(e);
    return true;
  });
}

// An empty tag is a kind of its own and is not a start. The walkers depend on this: assigning
// is_start(e) to a section flag opens it on a start tag and closes it on an end tag or on an empty
// section.
bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::start_tag; }
bool is_empty(const XmlEvent& e) { return e.kind == XmlEventKind::empty_tag; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::end_tag; }

// A font child changes the font record by its local name.
void apply_font_property(CellStyle& font, const XmlEvent& e, const ThemeColors& theme) {
  const std::string_view name = e.local_name();
  // The element alone switches the property on, so <b/> is bold. <b val="0"/> clears the field
  // instead of storing false, which makes "off" the same as "not given".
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
    const auto val = e.attribute("val");
    // A missing val means a single underline. "none" stores nothing, so a record with only that
    // stays without an underline.
    if (!val)
      font.underline = "single";
    else if (*val != "none")
      font.underline = *val;
  } else if (name == "sz") {
    const auto val = e.attribute("val");
    const auto size = val ? parse_xlsx_double(*val) : std::nullopt;
    // The test below is on the narrowed float, because a positive double can be too small for one:
    // 1e-60 becomes 0 and is dropped as a size.
    const auto f = size ? static_cast<float>(*size) : 0.0f;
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

// The four readers of the styles part, each a state machine over the part's tag events. They share one
// walk: each keeps its own state, and a reader error fails in the first of them (fonts), exactly as four
// walks of the same bytes would.
auto fonts_walk(std::vector<CellStyle>& fonts, const ThemeColors& theme) {
  // The returned callable keeps its state in its captures but holds fonts and theme by reference,
  // so both must outlive the walk.
  return [&fonts, &theme, in_fonts = false, open = std::optional<CellStyle>()](const XmlEvent& e) mutable {
    const std::string_view name = e.local_name();
    if (name == "fonts") {
      // Font elements outside this section are ignored. Counting them would shift the ids of the
      // ones that belong here.
      in_fonts = is_start(e);
      open.reset();
    } else if (name == "font" && in_fonts) {
      if (is_start(e)) {
        open = CellStyle{};
      } else {
        // Reached by an end tag or an empty one. <font/> has no open record but still adds a blank
        // one, since skipping it would move every later font to the wrong id.
        fonts.push_back(open ? std::move(*open) : CellStyle{});
        open.reset();
      }
    } else if (open && !is_end(e)) {
      apply_font_property(*open, e, theme);
    }
  };
}

// The parts of a fill are held until its end tag, because the pattern decides whether the colors
// count at all.
struct OpenFill {
  std::string pattern;
  std::optional<std::string> foreground, background;
};

auto fills_walk(std::vector<CellStyle>& fills, const ThemeColors& theme) {
  return [&fills, &theme, in_fills = false, open = std::optional<OpenFill>()](const XmlEvent& e) mutable {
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
      // A missing pattern or "none" gives no background even when colors are present. Otherwise
      // the foreground wins: a solid fill with foreground red and background blue comes out red,
      // and blue is used only if no foreground was resolved.
      if (open && !open->pattern.empty() && open->pattern != "none")
        fill.background_color = open->foreground ? open->foreground : open->background;
      // Fills without a background are added too, so that positions keep matching fillId.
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
  };
}

// A side's color is in a child element, so the style from its start tag waits here until the end
// tag.
struct OpenSide {
  std::string name;
  std::optional<std::string> style, color;
};

// Any name other than the first three is taken as left, so the caller must have checked that it is
// one of the four sides.
void set_border_side(CellStyle& border, std::string_view side, std::optional<StyleBorder> value) {
  if (side == "top")
    border.border_top = std::move(value);
  else if (side == "right")
    border.border_right = std::move(value);
  else if (side == "bottom")
    border.border_bottom = std::move(value);
  else
    border.border_left = std::move(value);
}

auto borders_walk(std::vector<CellStyle>& borders, const ThemeColors& theme) {
  return [&borders, &theme, in_borders = false, open = std::optional<CellStyle>(),
          side = std::optional<OpenSide>()](const XmlEvent& e) mutable {
    const std::string_view name = e.local_name();
    if (name == "borders") {
      in_borders = is_start(e);
      open.reset();
      side.reset();
    } else if (name == "border" && in_borders) {
      if (is_start(e)) {
        open = CellStyle{};
      } else {
        borders.push_back(open ? std::move(*open) : CellStyle{});
        open.reset();
      }
      // Runs at both the start and the end of a border, so a side that was never closed can't pass
      // its color on to the next border.
      side.reset();
    } else if (open && (name == "top" || name == "right" || name == "bottom" || name == "left")) {
      // An empty side has no color child and is stored at once. A start tag opens a side, and its
      // end tag stores it with whatever color was found in between.
      if (is_empty(e)) {
        set_border_side(*open, name, border_side_style(e.attribute("style"), std::nullopt));
      } else if (is_start(e)) {
        side = OpenSide{std::string(name), e.attribute("style"), std::nullopt};
      } else if (side && side->name == name) {
        set_border_side(*open, name, border_side_style(side->style, side->color));
        side.reset();
      }
    } else if (side && name == "color" && !is_end(e)) {
      side->color = resolve_color(e, theme);
    }
  };
}

// Two separate id spaces: the xfId of an entry in cells is a position in masters.
struct FormatLists {
  std::vector<CellFormat> masters;
  std::vector<CellFormat> cells;
};

auto formats_walk(FormatLists& lists) {
  return [&lists, selected = static_cast<std::vector<CellFormat>*>(nullptr),
          open = std::optional<CellFormat>()](const XmlEvent& e) mutable {
    const std::string_view name = e.local_name();
    if (name == "cellStyleXfs" || name == "cellXfs") {
      // Points at the list that xf elements go to. It is null outside both sections, so an xf
      // found anywhere else is ignored.
      selected = is_start(e) ? (name == "cellXfs" ? &lists.cells : &lists.masters) : nullptr;
      // The declared count only sizes the list up front (bounded, as it comes from the file).
      if (selected)
        selected->reserve(std::min<std::size_t>(read_unsigned_attribute(e, "count").value_or(0), 1u << 20));
      open.reset();
    } else if (name == "xf" && selected) {
      // An xf with a start tag waits for its alignment child and is added at its end tag; an empty
      // one is added straight away. Either way it adds one entry, which keeps positions equal to
      // ids.
      if (is_start(e)) {
        open = read_cell_format(e);
      } else if (is_empty(e)) {
        selected->push_back(read_cell_format(e));
      } else {
        selected->push_back(open.value_or(CellFormat{}));
        open.reset();
      }
    } else if (open && name == "alignment" && !is_end(e)) {
      open->alignment = read_format_alignment_record(e);
    }
  };
}

// Null for a missing id or one past the end of the list, which resolve_cell_format takes as "use
// the base". The pointer is into the list, so the list must not change while it is in use.
template <class T>
const T* at(const std::vector<T>& list, const std::optional<std::size_t>& id) {
  return id && *id < list.size() ? &list[*id] : nullptr;
}

// A format on its base: each of the four groups (font, fill, borders, alignment) comes whole from the record
// the format applies, or else from the base, so every field is copied once.
// `style` is empty on entry (a new element of the result, filled in place).
void resolve_cell_format(CellStyle& style, const CellFormat& format, const CellStyle* base,
                         const std::vector<CellStyle>& fonts, const std::vector<CellStyle>& fills,
                         const std::vector<CellStyle>& borders) {
  // Stands in for the base of a master format, or of a cell format whose xfId names no master, so
  // the copies below need no null checks.
  static const CellStyle kNothing;
  const CellStyle& b = base ? *base : kNothing;
  const CellStyle* font = format.apply_font ? at(fonts, format.font_id) : nullptr;
  // The group is taken whole: if the base is bold and the applied font record doesn't mention
  // bold, the result is not bold.
  const CellStyle& f = font ? *font : b;  // a font record holds only font fields
  style.color = f.color;
  style.bold = f.bold;
  style.italic = f.italic;
  style.underline = f.underline;
  style.strikethrough = f.strikethrough;
  style.font_family = f.font_family;
  style.font_size = f.font_size;
  style.vertical_align = f.vertical_align;
  const CellStyle* fill = format.apply_fill ? at(fills, format.fill_id) : nullptr;
  style.background_color = (fill ? *fill : b).background_color;
  const CellStyle* border = format.apply_border ? at(borders, format.border_id) : nullptr;
  const CellStyle& sides = border ? *border : b;
  style.border_top = sides.border_top;
  style.border_right = sides.border_right;
  style.border_bottom = sides.border_bottom;
  style.border_left = sides.border_left;
  // The presence of a record decides here, even if all its fields are unset. <alignment
  // horizontal="general"/> therefore keeps the base's alignment out instead of letting it through.
  if (format.alignment) {
    apply_alignment_override(style, *format.alignment);
  } else {
    style.horizontal = b.horizontal;
    style.vertical = b.vertical;
    style.wrap_text = b.wrap_text;
    style.shrink_to_fit = b.shrink_to_fit;
    style.text_rotation = b.text_rotation;
    style.indent = b.indent;
  }
}

}  // namespace

// Nullopt only when the attribute is absent, which lets each caller choose its own default. Text
// that isn't recognized counts as false.
std::optional<bool> read_bool_attribute(const XmlEvent& element, std::string_view name) {
  const auto value = element.attribute(name);
  if (!value) return std::nullopt;
  return bool_text(*value);
}

std::optional<std::size_t> read_unsigned_attribute(const XmlEvent& element, std::string_view name) {
  return unsigned_attribute<std::size_t>(element, name);
}

std::uint32_t read_split_attribute(const XmlEvent& element, std::string_view name) {
  const auto text = element.attribute(name);
  const auto value = text ? parse_xlsx_double(*text) : std::nullopt;
  // Absent, unreadable, infinite, zero and negative values all become 0, so callers can't tell
  // them from a real zero.
  if (!value || !std::isfinite(*value) || *value <= 0) return 0;
  const double rounded = std::round(*value);
  // Checked before the cast, since converting a double that is out of range for the integer type
  // is undefined. Values in range are rounded half up: 2.5 gives 3.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

std::optional<std::string> read_color_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalize_color(*text);
}

ReaderColor read_reader_color(const XmlEvent& e) {
  // A name's position here is the index i in the callback below, so the list and the branches must
  // change together.
  static constexpr std::array<std::string_view, 4> kNames = {"rgb", "theme", "indexed", "tint"};
  ReaderColor color;
  // Only collects what the tag says. If several sources are given, all are kept, and the choice
  // between them is left to resolve_reader_color.
  read_named_attributes(e, kNames, [&](std::size_t i, std::string_view v) {
    if (i == 0)
      color.rgb = std::string(v);
    else if (i == 1)
      color.theme = parse_unsigned<std::uint64_t>(v);
    else if (i == 2)
      color.indexed = parse_unsigned<std::uint64_t>(v);
    else
      color.tint = std::string(v);
  });
  return color;
}

std::optional<std::string> resolve_color(const XmlEvent& element, const ThemeColors& theme) {
  return resolve_reader_color(read_reader_color(element), theme);
}

// Reads the xf tag alone. The alignment is in a child element, which formats_walk adds to the
// record afterwards.
CellFormat read_cell_format(const XmlEvent& xf) {
  static constexpr std::array<std::string_view, 7> kNames = {"fontId",    "fillId",    "borderId",   "xfId",
                                                             "applyFont", "applyFill", "applyBorder"};
  CellFormat format;
  read_named_attributes(xf, kNames, [&](std::size_t i, std::string_view v) {
    switch (i) {
      case 0:
        format.font_id = parse_unsigned<std::size_t>(v);
        break;
      case 1:
        format.fill_id = parse_unsigned<std::size_t>(v);
        break;
      case 2:
        format.border_id = parse_unsigned<std::size_t>(v);
        break;
      case 3:
        format.xf_id = parse_unsigned<std::size_t>(v);
        break;
      case 4:
        format.apply_font = bool_text(v);
        break;
      case 5:
        format.apply_fill = bool_text(v);
        break;
      // Stands for index 6, applyBorder. A name added to the list would end up here too unless it
      // gets a case of its own.
      default:
        format.apply_border = bool_text(v);
        break;
    }
  });
  return format;
}

// Keeps values as written, including an explicit false or 0, unlike read_format_alignment_record,
// which drops the ones that change nothing.
AlignmentRecord read_alignment_record(const XmlEvent& e) {
  static constexpr std::array<std::string_view, 6> kNames = {"horizontal",   "vertical", "indent",
                                                             "textRotation", "wrapText", "shrinkToFit"};
  AlignmentRecord record;
  read_named_attributes(e, kNames, [&](std::size_t i, std::string_view v) {
    switch (i) {
      case 0:
        record.horizontal = std::string(v);
        break;
      case 1:
        record.vertical = std::string(v);
        break;
      case 2:
        record.indent = parse_unsigned<std::uint32_t>(v);
        break;
      case 3:
        record.text_rotation = parse_unsigned<std::uint16_t>(v);
        break;
      case 4:
        record.wrap_text = bool_text(v);
        break;
      default:
        record.shrink_to_fit = bool_text(v);
        break;
    }
  });
  return record;
}

// Unsets the values that equal the default, so a default that is spelled out reads like a missing
// one. For example, horizontal="center" wrapText="0" indent="0" keeps only the horizontal value.
AlignmentRecord read_format_alignment_record(const XmlEvent& e) {
  AlignmentRecord record = read_alignment_record(e);
  if (record.horizontal == "general") record.horizontal.reset();
  if (record.vertical == "bottom") record.vertical.reset();
  if (!record.wrap_text.value_or(false)) record.wrap_text.reset();
  if (!record.shrink_to_fit.value_or(false)) record.shrink_to_fit.reset();
  if (record.text_rotation.value_or(0) == 0) record.text_rotation.reset();
  if (record.indent.value_or(0) == 0) record.indent.reset();
  return record;
}

CellStyle read_format_alignment(const XmlEvent& e) {
  CellStyle style;
  apply_alignment_override(style, read_format_alignment_record(e));
  return style;
}

void set_theme_slot_color(ThemeColors& theme, std::optional<std::size_t> slot, const XmlEvent& element) {
  if (!slot || *slot >= theme.size()) return;
  auto value = element.attribute("val");
  if (!value) value = element.attribute("lastClr");
  // A color that can't be read leaves the slot as it was.
  if (auto color = read_color_value(value)) theme[*slot] = std::move(color);
}

ThemeColors read_theme_colors(std::string_view theme_xml) {
  // The position in this list is the slot in ThemeColors, so accent1 is stored in theme[4].
  // Reordering it would reassign the colors.
  static constexpr std::array<std::string_view, 12> kSlots = {"dk1",     "lt1",     "dk2",     "lt2",
                                                              "accent1", "accent2", "accent3", "accent4",
                                                              "accent5", "accent6", "hlink",   "folHlink"};
  ThemeColors theme;
  bool in_scheme = false;
  std::optional<std::size_t> active;
  auto walked = walk_tags(theme_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "clrScheme") {
      // An empty scheme element leaves the flag alone, but any open slot is closed in either case.
      if (!is_empty(e)) in_scheme = is_start(e);
      active.reset();
      return;
    }
    if (in_scheme) {
      for (std::size_t i = 0; i < kSlots.size(); ++i) {
        if (name != kSlots[i]) continue;
        // An empty slot element neither opens nor closes a slot, as it can hold no color.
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
  // A part that fails to parse loses the colors already read as well, so the result is never half
  // a theme. The caller gets the defaults and no error.
  if (!walked) return ThemeColors{};
  return theme;
}

// Gives (row, column), both counted as in the text: "Sheet1!$B$7" drops everything up to the last
// "!" and the "$" signs, leaving "B7", which gives (7, 2).
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_cell_position(std::string_view text) {
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) text = text.substr(bang + 1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '$') cleaned += c;
  const std::size_t digit = cleaned.find_first_of("0123456789");
  // Both letters and digits are required. "B" and "7" alone are refused, and so are whole-column
  // ranges such as "A:C".
  if (digit == std::string::npos || digit == 0) return std::nullopt;
  std::uint64_t column = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    char c = cleaned[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The limit is tested before the multiplication, so a long run of letters is refused before
    // the 64-bit sum can wrap. For "AB" the sum goes from 1 to 1 * 26 + 2 = 28.
    if (c < 'A' || c > 'Z' || column >= kColumnValueLimit) return std::nullopt;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  const auto row = parse_unsigned<std::uint32_t>(std::string_view(cleaned).substr(digit));
  if (!row) return std::nullopt;
  return std::pair{*row, static_cast<std::uint32_t>(column)};
}

std::optional<CellRange> read_cell_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto first = read_cell_position(text.substr(0, colon));
  if (!first) return std::nullopt;
  // A lone cell, or a range whose second corner can't be read, becomes a range of one cell. An
  // unreadable first corner fails the whole range.
  auto second = first;
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    if (auto other = read_cell_position(rest)) second = other;
  }
  // The corners may come in any order: "C5:A2" gives rows 2 to 5 and columns 1 to 3.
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
      // An item that can't be read is skipped without a sign to the caller. The others keep their
      // order, duplicates included.
      if (auto range = read_cell_range(text.substr(pos, end - pos))) ranges.push_back(*range);
    }
    pos = end;
  }
  return ranges;
}

// The result has one style per xf of cellXfs, in the same order, so a cell's style id indexes it
// directly.
Result<std::vector<CellStyle>> read_static_styles(std::string_view styles_xml, const ThemeColors& theme) {
  std::vector<CellStyle> fonts, fills, borders;
  FormatLists formats;
  auto on_fonts = fonts_walk(fonts, theme);
  auto on_fills = fills_walk(fills, theme);
  auto on_borders = borders_walk(borders, theme);
  auto on_formats = formats_walk(formats);
  auto walked = walk_tags(styles_xml, [&](const XmlEvent& e) {
    on_fonts(e);
    on_fills(e);
    on_borders(e);
    on_formats(e);
  });
  if (!walked) return fail("Cannot parse XLSX fonts: " + walked.error().message());
  // Resolved only now, as the sections of the part may come in any order and a format can name a
  // font, fill or border from any of them.
  std::vector<CellStyle> masters;
  masters.reserve(formats.masters.size());
  for (const auto& master : formats.masters)
    resolve_cell_format(masters.emplace_back(), master, nullptr, fonts, fills, borders);
  std::vector<CellStyle> styles;
  styles.reserve(formats.cells.size());
  // A cell format with xfId 0 and fontId 2 that applies only its font takes the font group from
  // fonts[2] and its fill and borders from masters[0].
  for (const auto& cell : formats.cells)
    resolve_cell_format(styles.emplace_back(), cell, at(masters, cell.xf_id), fonts, fills, borders);
  return styles;
}

}  // namespace tarvo::documents::xlsx
