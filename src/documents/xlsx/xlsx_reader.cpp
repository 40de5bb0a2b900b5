/*
 * Turns an .xlsx package into one ReaderWorkbook. read_xlsx_workbook reads the sheet list and
 * relationships first, then the theme, the styles and the shared strings, and the worksheets last,
 * because SheetReader resolves string, format and differential style indexes against what was read
 * before it. StylesReader, StringItems and SheetReader are fed XML events one at a time and keep
 * the element that is open in optionals, flags and pointers between events. StringItems serves
 * both the shared string table and inline cell strings. Cells beyond the caller's row and column
 * limits are not stored but still count towards the sheet's extent.
 */
#include "documents/xlsx/xlsx_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "documents/xlsx/extensions.h"
#include "documents/xlsx/package.h"
#include "documents/xlsx/styles.h"
#include "documents/xml_pull.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents::xlsx {

namespace {

// Sets kind and text only; callers that make a number or a boolean fill in that field afterwards.
StoredValue value_of(StoredValue::Kind kind, std::string text = {}) {
  StoredValue v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::start_tag; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::end_tag; }
bool is_text(const XmlEvent& e) { return e.kind == XmlEventKind::text || e.kind == XmlEventKind::cdata; }

// A value above 4294967295 counts as absent, so the narrowing cast cannot wrap it into a valid but
// wrong index or row.
std::optional<std::uint32_t> u32_attribute(const XmlEvent& e, std::string_view name) {
  const auto v = read_unsigned_attribute(e, name);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Text and CDATA append to `into`; what does not decode is dropped.
void append_text(const XmlEvent& e, std::string& into) {
  if (auto text = e.decoded_text()) into += *text;
}

// A font child (of a font, a run's rPr or a differential font) sets its field of the record.
void apply_font_child(ReaderFont& font, const XmlEvent& e) {
  const std::string_view name = e.local_name();
  // The element's presence alone switches the property on: `<b/>` gives true, `<b val="0"/>` gives
  // false. A child that does not occur leaves its field untouched.
  const auto flag = [&] { return read_bool_attribute(e, "val").value_or(true); };
  if (name == "b") {
    font.bold = flag();
  } else if (name == "i") {
    font.italic = flag();
  } else if (name == "strike") {
    font.strike = flag();
  } else if (name == "u") {
    font.underline = e.attribute("val").value_or("single");
  } else if (name == "sz") {
    const auto val = e.attribute("val");
    // A size that does not parse clears the field instead of keeping an earlier one.
    font.size = val ? parse_xlsx_double(*val) : std::nullopt;
  } else if (name == "name" || name == "rFont") {
    font.name = e.attribute("val");
  } else if (name == "color") {
    font.color = read_reader_color(e);
  } else if (name == "vertAlign") {
    font.vertical_align = e.attribute("val");
  }
}

ReaderAlignment read_reader_alignment(const XmlEvent& e) {
  ReaderAlignment a;
  a.horizontal = e.attribute("horizontal");
  a.vertical = e.attribute("vertical");
  a.wrap_text = read_bool_attribute(e, "wrapText");
  if (const auto r = read_unsigned_attribute(e, "textRotation")) a.text_rotation = *r;
  return a;
}

// `start` and `end` are the direction-neutral names of left and right and share their fields. Null
// tells on_border that the element is not one of the four sides it keeps, such as a diagonal.
ReaderBorderSide* border_side(ReaderBorders& b, std::string_view name) {
  if (name == "left" || name == "start") return &b.left;
  if (name == "right" || name == "end") return &b.right;
  if (name == "top") return &b.top;
  if (name == "bottom") return &b.bottom;
  return nullptr;
}

// The styles part in the reader model: fonts, pattern fills, borders, cell formats and differential
// styles, walked once.
struct StylesReader {
  std::vector<ReaderFont> fonts;
  // An undrawn fill is stored as an empty entry, not skipped, because an xf's fillId is a position
  // in this list.
  std::vector<std::optional<ReaderFill>> fills;
  std::vector<ReaderBorders> borders;
  // Holds the ids exactly as read; formats() looks them up once the whole part has been walked.
  struct Xf {
    std::optional<std::size_t> font, fill, border;
    std::optional<ReaderAlignment> alignment;
  };
  std::vector<Xf> xfs;
  std::vector<ReaderStyle> dxfs;

  // Where the walk is.
  std::string_view list;  // "fonts", "fills", "borders", "cellXfs", "dxfs" or empty
  // Each of these optionals is set only between the start and end tag of its element, so having a
  // value also means "inside that element".
  std::optional<ReaderFont> font;
  std::optional<ReaderFill> fill;
  std::string pattern;
  bool pattern_seen = false;
  std::optional<ReaderBorders> border;
  // Points into `border`, so it has to be cleared whenever that optional is reset.
  ReaderBorderSide* side = nullptr;
  std::optional<Xf> xf;
  std::optional<ReaderStyle> dxf;

  void on(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "fonts" || name == "fills" || name == "borders" || name == "cellXfs" || name == "dxfs" ||
        name == "cellStyleXfs") {
      // An end tag and an empty list element such as `<fonts/>` both clear the list.
      // `cellStyleXfs` is tracked although nothing reads it: its `xf` children then match no
      // branch below and cannot shift the indexes of `cellXfs`.
      list = is_start(e) ? name : std::string_view();
      return;
    }
    if (list.empty()) return;
    if (list == "fonts") return on_font(e, name, [&](ReaderFont f) { fonts.push_back(std::move(f)); });
    if (list == "fills")
      return on_fill(e, name, false, [&](std::optional<ReaderFill> f) { fills.push_back(f); });
    if (list == "borders")
      return on_border(e, name, [&](ReaderBorders b) { borders.push_back(std::move(b)); });
    if (list == "cellXfs") return on_xf(e, name);
    if (list == "dxfs") return on_dxf(e, name);
  }

  template <class Done>
  void on_font(const XmlEvent& e, std::string_view name, Done&& done) {
    // `done` receives the finished font, which lets the font list and a dxf share this code. An
    // empty `<font/>` comes without a start tag, lands in the else branch and delivers a default
    // font, so it still takes up its index.
    if (name == "font") {
      if (is_start(e)) {
        font = ReaderFont{};
      } else {
        done(font.value_or(ReaderFont{}));
        font.reset();
      }
    } else if (font && !is_end(e)) {
      apply_font_child(*font, e);
    }
  }

  // A differential fill without a pattern type is solid; a cell format's fill needs one.
  template <class Done>
  void on_fill(const XmlEvent& e, std::string_view name, bool differential, Done&& done) {
    if (name == "fill") {
      if (is_start(e)) {
        fill = ReaderFill{};
        pattern.clear();
        pattern_seen = false;
        return;
      }
      // For `<fill><patternFill><bgColor/></patternFill></fill>` the pattern is the empty string:
      // a dxf keeps the fill, while a cell format drops it because the type is missing. An
      // explicit "none" drops it in both.
      const bool drawn =
          differential ? pattern != "none" : pattern_seen && !pattern.empty() && pattern != "none";
      // `<fill/>` sends no start tag, so `pattern` may still hold the previous fill's value;
      // testing `fill` first keeps that leftover from counting.
      done(fill && drawn ? fill : std::nullopt);
      fill.reset();
    } else if (fill && !is_end(e)) {
      if (name == "patternFill") {
        pattern_seen = true;
        pattern = e.attribute("patternType").value_or("");
      } else if (name == "fgColor") {
        fill->foreground = read_reader_color(e);
      } else if (name == "bgColor") {
        fill->background = read_reader_color(e);
      }
    }
  }

  template <class Done>
  void on_border(const XmlEvent& e, std::string_view name, Done&& done) {
    if (name == "border") {
      if (is_start(e)) {
        border = ReaderBorders{};
      } else {
        done(border.value_or(ReaderBorders{}));
        border.reset();
      }
      side = nullptr;
    } else if (border) {
      // A side's end tag must be caught before the attributes are read, since it would otherwise
      // overwrite the style just stored.
      if (auto* s = border_side(*border, name)) {
        if (is_end(e)) {
          side = nullptr;
          return;
        }
        s->style = e.attribute("style");
        // Only a side with children stays open. After `<left style="thin"/>` the pointer is null,
        // so a later `color` under an element that is not kept, such as a diagonal, is not
        // credited to the left side.
        side = is_start(e) ? s : nullptr;
      } else if (side && name == "color" && !is_end(e)) {
        side->color = read_reader_color(e);
      }
    }
  }

  void on_xf(const XmlEvent& e, std::string_view name) {
    if (name == "xf") {
      if (is_end(e)) {
        xfs.push_back(xf.value_or(Xf{}));
        xf.reset();
        return;
      }
      // An empty `xf` is complete and is pushed at once; one with children waits in `xf` for its
      // alignment and is pushed at the end tag. Either way it is appended in document order, which
      // is the order cell style indexes count in.
      Xf next{read_unsigned_attribute(e, "fontId"), read_unsigned_attribute(e, "fillId"),
              read_unsigned_attribute(e, "borderId"), std::nullopt};
      if (is_start(e))
        xf = next;
      else
        xfs.push_back(next);
    } else if (xf && name == "alignment" && !is_end(e)) {
      xf->alignment = read_reader_alignment(e);
    }
  }

  void on_dxf(const XmlEvent& e, std::string_view name) {
    if (name == "dxf") {
      if (is_start(e)) {
        dxf = ReaderStyle{};
      } else {
        dxfs.push_back(dxf.value_or(ReaderStyle{}));
        dxf.reset();
      }
      return;
    }
    if (!dxf) return;
    // The `|| font` part sends every event to the open child until it closes, so a nested element
    // such as `color` reaches on_font, on_fill or on_border and not the alignment check below.
    if (name == "font" || font) return on_font(e, name, [&](ReaderFont f) { dxf->font = std::move(f); });
    if (name == "fill" || fill)
      return on_fill(e, name, true, [&](std::optional<ReaderFill> f) { dxf->fill = std::move(f); });
    if (name == "border" || border)
      return on_border(e, name, [&](ReaderBorders b) { dxf->borders = std::move(b); });
    if (name == "alignment" && !is_end(e)) dxf->alignment = read_reader_alignment(e);
  }

  // Resolves the ids of each xf against the lists, so it must run after the walk; the lists may
  // then come in any order in the part. A missing or out-of-range id leaves that field of the
  // style unset, and the result keeps one entry per xf.
  std::vector<ReaderStyle> formats() const {
    std::vector<ReaderStyle> out;
    out.reserve(xfs.size());
    for (const auto& x : xfs) {
      ReaderStyle& s = out.emplace_back();
      if (x.font && *x.font < fonts.size()) s.font = fonts[*x.font];
      if (x.fill && *x.fill < fills.size()) s.fill = fills[*x.fill];
      if (x.border && *x.border < borders.size()) s.borders = borders[*x.border];
      s.alignment = x.alignment;
    }
    return out;
  }
};

// The shared strings: a plain text, or rich text when the item has runs. Phonetic runs are not text.
struct StringItems {
  std::vector<StoredValue> items;
  std::optional<StoredValue> item;
  std::optional<ReaderRun> run;
  bool in_rpr = false, in_phonetic = false, in_t = false;

  // Events inside an `si` or `is`; false once the item is closed.
  void on(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    // Tested before everything else so that the closing tag can end the skipping. In between, the
    // `t` elements of the phonetic run are dropped and neither open `in_t` nor add to the text.
    if (name == "rPh") {
      in_phonetic = is_start(e);
      return;
    }
    if (in_phonetic) return;
    if (name == "r") {
      if (is_start(e)) {
        run = ReaderRun{};
      } else if (run) {
        // The text and font gathered since the start tag join the item only here, which keeps the
        // runs in document order.
        item->runs.push_back(std::move(*run));
        run.reset();
      }
    } else if (name == "rPr") {
      in_rpr = is_start(e);
      // Even an empty `<rPr/>` gives the run a font record, one with no properties set; a run
      // without `rPr` has no record. The branch below relies on this having run before it
      // dereferences the font.
      if (run && !is_end(e)) run->font = ReaderFont{};
    } else if (in_rpr && run && !is_end(e)) {
      apply_font_child(*run->font, e);
    } else if (name == "t") {
      in_t = is_start(e);
    } else if (in_t && is_text(e)) {
      // Text inside a run belongs to the run, other text to the item itself. Content split over
      // several text or CDATA events is joined by appending.
      append_text(e, run ? run->text : item->text);
    }
  }
  // Must come before on(), which writes through `item` without checking it. The flags are reset as
  // well, because the same object is reused from string to string.
  void begin() {
    item = value_of(StoredValue::Kind::text);
    run.reset();
    in_rpr = in_phonetic = in_t = false;
  }
  // Needs an item opened by begin() and leaves none behind. When there are runs, they alone carry
  // the content and any text directly under the item is discarded.
  StoredValue finish() {
    StoredValue v = std::move(*item);
    item.reset();
    if (!v.runs.empty()) {
      v.kind = StoredValue::Kind::rich_text;
      v.text.clear();
    }
    return v;
  }
};

Result<std::vector<StoredValue>> read_shared_strings(std::string_view xml) {
  StringItems reader;
  auto walked = walk_xml(xml, [&](const XmlEvent& e) {
    if (e.local_name() == "si" && (e.is_tag() || is_end(e))) {
      if (is_start(e)) {
        reader.begin();
      } else if (is_end(e) && reader.item) {
        reader.items.push_back(reader.finish());
      } else if (e.kind == XmlEventKind::empty_tag) {
        // `<si/>` still adds an empty text, since cells refer to these strings by position and a
        // skipped one would shift all that follow.
        reader.items.emplace_back(value_of(StoredValue::Kind::text));
      }
    } else if (reader.item) {
      reader.on(e);
    }
    return true;
  });
  if (!walked) return fail("Cannot parse shared strings: " + walked.error().message());
  return std::move(reader.items);
}

// "A", "12", "B7" or "$C$3": the column and row it names, each absent when left out.
void read_sqref_part(std::string_view text, std::optional<std::uint32_t>& row,
                     std::optional<std::uint32_t>& column) {
  // Letters are read as base-26 digits from A=1 to Z=26: for "$AB$12" the column goes 1, then
  // 1*26+2 = 28, and the row is 12. Both outputs are written only at the end, so text that fails
  // part way leaves them as the caller passed them.
  std::uint64_t c = 0;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  const std::size_t letters = i;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') break;
    c = c * 26 + static_cast<std::uint64_t>(ch - 'A' + 1);
    // Checked after each letter: the previous value fits 32 bits, so one more multiplication
    // cannot overflow the 64-bit total however long the text is.
    if (c > std::numeric_limits<std::uint32_t>::max()) return;
  }
  const bool has_column = i > letters;
  if (i < text.size() && text[i] == '$') ++i;
  std::optional<std::uint32_t> r;
  if (i < text.size()) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    // The digits must run to the end of the text, so "B7x" is refused as a whole and does not
    // become B7.
    if (ec != std::errc() || end != text.data() + text.size()) return;
    r = value;
  }
  if (has_column) column = static_cast<std::uint32_t>(c);
  row = r;
}

// For "A1:B2 C" this yields two ranges: the first starts at row 1, column 1 and ends at row 2,
// column 2; the second has only a start column of 3. An item without a colon leaves its end unset,
// and repeated spaces are passed over.
std::vector<SqrefRange> read_sqref(std::string_view text) {
  std::vector<SqrefRange> ranges;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    const std::string_view item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    SqrefRange range;
    const std::size_t colon = item.find(':');
    read_sqref_part(item.substr(0, colon), range.start_row, range.start_column);
    if (colon != std::string_view::npos)
      read_sqref_part(item.substr(colon + 1), range.end_row, range.end_column);
    // An item that cannot be read still adds a range, with the unreadable corner left unset.
    ranges.push_back(range);
  }
  return ranges;
}

CfValueObject read_cfvo(const XmlEvent& e) {
  return CfValueObject{e.attribute("type").value_or(""), e.attribute("val"),
                       read_bool_attribute(e, "gte").value_or(true)};
}

// Negative numbers are accepted; a missing, malformed or overflowing priority reads as 0.
std::int32_t read_priority(const XmlEvent& e) {
  const auto text = e.attribute("priority");
  std::int32_t value = 0;
  if (!text) return 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : 0;
}

struct SheetReader {
  // Keeps references, so the string table, the differential styles and the target sheet must
  // outlive the walk and must not be moved during it.
  SheetReader(const std::vector<StoredValue>& shared_strings, const std::vector<ReaderStyle>& differential,
              std::size_t formats, std::uint32_t rows, std::uint32_t columns, ReaderSheet& into)
      : shared(shared_strings),
        dxfs(differential),
        format_count(formats),
        keep_rows(rows),
        keep_columns(columns),
        sheet(into) {}

  const std::vector<StoredValue>& shared;
  const std::vector<ReaderStyle>& dxfs;
  std::size_t format_count;
  std::uint32_t keep_rows, keep_columns;
  ReaderSheet& sheet;

  int ext_depth = 0;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::optional<ReaderCell> cell;
  std::string cell_type;
  std::optional<std::string> v;
  bool in_v = false;
  StringItems inline_string;
  bool in_is = false;
  std::optional<CfBlock> block;
  // `rule` points into `block->rules`, and `scale` and `icons` point into the current rule. They
  // are valid only until that vector grows or the block is moved out, so they are set anew at each
  // rule.
  CfRule* rule = nullptr;
  std::optional<std::string> formula;
  CfScale* scale = nullptr;
  CfIconSet* icons = nullptr;

  std::optional<std::uint32_t> format_of(const XmlEvent& e) const {
    const auto s = u32_attribute(e, "s");
    if (!s || *s >= format_count) return std::nullopt;  // out of range: no style
    return s;
  }

  void on(const XmlEvent& e) {
    const std::string_view name = e.local_name();
    // Handled ahead of the open cell or block, so extension content is skipped at whatever level
    // it occurs. The counter covers nested lists, and an empty `<extLst/>` leaves it unchanged.
    if (name == "extLst") {
      if (is_start(e)) ++ext_depth;
      if (is_end(e)) --ext_depth;
      return;
    }
    if (ext_depth > 0) return;
    // An open cell or conditional block takes all events until its own end tag, so names such as
    // `row` or `pane` below are matched only outside them.
    if (cell) return on_cell(e, name);
    if (block) return on_block(e, name);
    if (!e.is_tag()) return;
    if (name == "row") {
      const auto r = u32_attribute(e, "r");
      // A row without a usable number follows the previous one. The column restarts at 0 so that
      // the first cell without a reference lands in column 1.
      row = r ? *r : row + 1;
      column = 0;
      sheet.rows[row] = format_of(e);
    } else if (name == "c") {
      const auto pos = e.attribute("r");
      const auto at = pos ? read_cell_position(*pos) : std::nullopt;
      if (at) {
        // The reference wins over the running position and also moves it: after a cell marked
        // "B5", one without a reference becomes column 3 of row 5.
        row = at->first;
        column = at->second;
      } else {
        column += 1;
      }
      cell = ReaderCell{row, column, {}, format_of(e)};
      cell_type = e.attribute("t").value_or("n");
      v.reset();
      // An empty `<c/>` has no end tag to trigger this later, yet it may carry a format worth
      // keeping.
      if (e.kind == XmlEventKind::empty_tag) finish_cell();
    } else if (name == "col") {
      const auto min = read_unsigned_attribute(e, "min");
      const auto max = read_unsigned_attribute(e, "max");
      if (!min || *min < 1 || *min > kLastSheetColumn) return;
      // A missing `max` means a single column, and a larger one is cut to the last sheet column. A
      // span whose end lies before its start is dropped by the next check.
      const std::size_t last = std::min<std::size_t>(max.value_or(*min), kLastSheetColumn);
      if (last < *min) return;
      sheet.columns.push_back(
          {static_cast<std::uint32_t>(*min), static_cast<std::uint32_t>(last), format_of_column(e)});
    } else if (name == "sheetView") {
      sheet.views.emplace_back();
    } else if (name == "pane" && !sheet.views.empty()) {
      ReaderPane pane;
      pane.state = e.attribute("state");
      if (auto x = e.attribute("xSplit")) pane.x_split = parse_xlsx_double(*x);
      if (auto y = e.attribute("ySplit")) pane.y_split = parse_xlsx_double(*y);
      sheet.views.back().pane = pane;
    } else if (name == "conditionalFormatting" && is_start(e)) {
      // Only a start tag opens a block; an empty element has no rules and would never be closed by
      // on_block.
      block = CfBlock{read_sqref(e.attribute("sqref").value_or("")), {}};
    }
  }

  std::optional<std::uint32_t> format_of_column(const XmlEvent& e) const {
    const auto s = u32_attribute(e, "style");
    if (!s || *s >= format_count) return std::nullopt;
    return s;
  }

  void on_cell(const XmlEvent& e, std::string_view name) {
    // While `is` is open, every event goes to the shared string reader, so inline strings get the
    // same handling of runs and phonetics as the shared table.
    if (in_is) {
      if (name == "is" && is_end(e)) {
        in_is = false;
        cell->value = inline_string.finish();
      } else {
        inline_string.on(e);
      }
      return;
    }
    if (name == "c" && is_end(e)) return finish_cell();
    if (name == "v") {
      in_v = is_start(e);
      // Both `<v>` and `<v/>` create the text, which has to exist before the append below. A
      // formula's `f` element matches no branch here, so such a cell is represented by its stored
      // result.
      if (!is_end(e)) v.emplace();
    } else if (in_v && is_text(e)) {
      append_text(e, *v);
    } else if (name == "is" && is_start(e)) {
      in_is = true;
      inline_string.begin();
    }
  }

  // Turns the raw `v` text into a typed value according to the cell's `t`. The cell is moved out
  // and the optional reset first, so the next event is again handled at sheet level.
  void finish_cell() {
    ReaderCell c = std::move(*cell);
    cell.reset();
    in_v = false;
    using Kind = StoredValue::Kind;
    if (cell_type == "inlineStr") {
      // the value was read from its `is`
    } else if (!v || v->empty()) {
      c.value = {};
    } else if (cell_type == "s") {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), index);
      // The text must be a complete index inside the table; otherwise the cell stays without a
      // value but keeps its position and format.
      if (ec == std::errc() && end == v->data() + v->size() && index < shared.size()) c.value = shared[index];
    } else if (cell_type == "str" || cell_type == "d") {
      // A "d" cell holds a written-out date, which is passed on as text and not converted to a
      // number.
      c.value = value_of(Kind::text, std::move(*v));
    } else if (cell_type == "b") {
      c.value = value_of(Kind::boolean);
      c.value.boolean = *v == "1" || *v == "true";
    } else if (cell_type == "e") {
      c.value = value_of(Kind::error, std::move(*v));
    } else if (const auto n = parse_xlsx_double(*v)) {
      c.value = value_of(Kind::number);
      c.value.number = *n;
    }
    // The extent is updated before the limits apply. With 20 columns kept, a cell in V3 raises the
    // highest column to 22 although it is not stored. Cells without a value count and are stored
    // too.
    sheet.highest_row = std::max(sheet.highest_row, c.row);
    sheet.highest_column = std::max(sheet.highest_column, c.column);
    if (c.row >= 1 && c.column >= 1 && c.row <= keep_rows && c.column <= keep_columns)
      sheet.cells.push_back(std::move(c));
  }

  void on_block(const XmlEvent& e, std::string_view name) {
    if (name == "conditionalFormatting" && is_end(e)) {
      sheet.conditional_formats.push_back(std::move(*block));
      block.reset();
      // The rule lived in the block just moved away, so the pointer must not survive it.
      rule = nullptr;
      return;
    }
    if (name == "cfRule") {
      if (is_end(e)) {
        rule = nullptr;
        return;
      }
      CfRule& r = block->rules.emplace_back();
      r.type = e.attribute("type");
      r.op = e.attribute("operator");
      r.text = e.attribute("text");
      r.priority = read_priority(e);
      r.stop_if_true = read_bool_attribute(e, "stopIfTrue").value_or(false);
      // The differential style is copied into the rule, so consumers need no index; an id outside
      // the list leaves the rule without a style.
      if (const auto dxf = read_unsigned_attribute(e, "dxfId"); dxf && *dxf < dxfs.size())
        r.style = dxfs[*dxf];
      rule = is_start(e) ? &r : nullptr;
      scale = nullptr;
      icons = nullptr;
      return;
    }
    if (!rule) return;
    if (name == "formula") {
      if (is_start(e)) formula.emplace();
      if (is_end(e) && formula) {
        rule->formulas.push_back(std::move(*formula));
        formula.reset();
      }
      // An empty formula keeps its place, so a second operand is not taken for the first.
      if (e.kind == XmlEventKind::empty_tag) rule->formulas.emplace_back();
    } else if (formula && is_text(e)) {
      append_text(e, *formula);
    } else if (name == "colorScale" || name == "dataBar") {
      auto& target = name == "colorScale" ? rule->color_scale : rule->data_bar;
      // An end tag must not recreate the scale, as that would erase the values and colours
      // collected since the start tag; it only clears the pointer.
      if (e.is_tag()) target = CfScale{};
      scale = is_start(e) ? &*target : nullptr;
    } else if (name == "iconSet") {
      if (e.is_tag()) {
        rule->icon_set = CfIconSet{e.attribute("iconSet"),
                                   {},
                                   read_bool_attribute(e, "showValue").value_or(true),
                                   read_bool_attribute(e, "reverse").value_or(false)};
      }
      icons = is_start(e) ? &*rule->icon_set : nullptr;
    } else if (name == "cfvo" && e.is_tag()) {
      // The thresholds go to whichever container is open. A three-colour scale ends up with three
      // values and three colours, matched by their position.
      if (scale) scale->values.push_back(read_cfvo(e));
      if (icons) icons->values.push_back(read_cfvo(e));
    } else if (name == "color" && e.is_tag() && scale) {
      scale->colors.push_back(read_reader_color(e));
    }
  }
};

}  // namespace

// Writes the fewest digits that read back as the same double, without an exponent: 3.0 gives "3",
// 0.1 gives "0.1" and 1e21 gives a 1 followed by 21 zeros.
std::string shortest_decimal(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Large enough for any finite double in fixed notation: up to 309 digits before the point, or
  // somewhat over 320 after it for the tiniest values, plus a sign.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::string stored_value_text(const StoredValue& value) {
  using Kind = StoredValue::Kind;
  switch (value.kind) {
    case Kind::empty:
      return {};
    case Kind::text:
    case Kind::error:
      return value.text;
    case Kind::rich_text: {
      std::string out;
      // StringItems clears the plain text of a rich string, so its content has to be joined from
      // the runs.
      for (const auto& run : value.runs) out += run.text;
      return out;
    }
    case Kind::number:
      return shortest_decimal(value.number);
    case Kind::boolean:
      return value.boolean ? "TRUE" : "FALSE";
  }
  return {};
}

// The workbook part and its relationships are required. The theme, styles and shared strings are
// optional when they cannot be fetched, but styles or shared strings that are present and fail to
// parse end the read with an error.
Result<ReaderWorkbook> read_xlsx_workbook(const std::filesystem::path& path, std::uint32_t keep_rows,
                                          std::uint32_t keep_columns) {
  auto opened = plugin::skill::ZipReader::open(path);
  if (!opened) return fail(opened.error().full_text());
  plugin::skill::ZipReader& archive = **opened;
  auto workbook_xml = read_package_entry(archive, "xl/workbook.xml");
  if (!workbook_xml) return fail(workbook_xml.error());
  auto rels_xml = read_package_entry(archive, "xl/_rels/workbook.xml.rels");
  if (!rels_xml) return fail(rels_xml.error());
  auto rels = read_relationships(*rels_xml);
  if (!rels) return fail(rels.error());

  ReaderWorkbook book;
  struct Listed {
    std::string name, id;
    bool hidden;
  };
  std::vector<Listed> listed;
  auto walked = walk_xml(*workbook_xml, [&](const XmlEvent& e) {
    if (e.is_tag() && e.local_name() == "sheet") {
      auto name = e.attribute("name");
      auto id = e.attribute("r:id");
      const auto state = e.attribute("state");
      // Any state other than "visible" counts as hidden, which covers "veryHidden"; no state means
      // visible. An entry lacking a name or an id is skipped.
      if (name && id) listed.push_back({std::move(*name), std::move(*id), state && *state != "visible"});
    }
    return true;
  });
  if (!walked) return fail("Cannot parse workbook: " + walked.error().message());

  // The theme, shared strings and styles by their relationship types, else at their usual names.
  const auto part_of = [&](std::string_view type_suffix, std::string fallback) {
    // Only the end of the type is compared, because transitional and strict packages use different
    // base URIs with the same last segment.
    for (const auto& [id, rel] : *rels) {
      if (rel.type.size() >= type_suffix.size() &&
          rel.type.compare(rel.type.size() - type_suffix.size(), type_suffix.size(), type_suffix) == 0)
        return resolve_relationship_target("xl/workbook.xml", rel.target);
    }
    return fallback;
  };
  if (auto theme = read_package_entry(archive, part_of("/theme", "xl/theme/theme1.xml")))
    book.theme = read_theme_colors(*theme);

  StylesReader styles;
  if (auto styles_xml = read_package_entry(archive, part_of("/styles", "xl/styles.xml"))) {
    auto read = walk_xml(*styles_xml, [&](const XmlEvent& e) {
      // Text events are held back because StylesReader takes anything that is not a start tag as
      // the close of a list or of an element like `font`.
      if (e.is_tag() || is_end(e)) styles.on(e);
      return true;
    });
    if (!read) return fail("Cannot parse styles: " + read.error().message());
    // Without a styles part the formats stay empty, the format count passed to SheetReader is 0,
    // and every cell, row and column style index is dropped as out of range.
    book.formats = styles.formats();
  }

  std::vector<StoredValue> shared;
  if (auto sst = read_package_entry(archive, part_of("/sharedStrings", "xl/sharedStrings.xml"))) {
    auto read = read_shared_strings(*sst);
    if (!read) return fail(read.error());
    shared = std::move(*read);
  }

  for (const auto& entry : listed) {
    const auto rel = rels->find(entry.id);
    // One listed sheet without a relationship fails the whole workbook, so a caller never gets a
    // silently shortened sheet list.
    if (rel == rels->end()) return fail("Missing worksheet relationship '" + entry.id + "'");
    const std::string part = resolve_relationship_target("xl/workbook.xml", rel->second.target);
    auto text = read_worksheet_entry(archive, part, keep_rows);
    if (!text) return fail(text.error());
    const std::string* xml = &text->xml;
    // The reference stays valid for this pass of the loop, since the vector grows only here and
    // the reader using it is gone before the next sheet is added.
    ReaderSheet& sheet = book.sheets.emplace_back();
    sheet.name = entry.name;
    sheet.hidden = entry.hidden;
    SheetReader reader(shared, styles.dxfs, book.formats.size(), keep_rows, keep_columns, sheet);
    auto read = walk_xml(*xml, [&](const XmlEvent& e) {
      reader.on(e);
      return true;
    });
    if (!read) return fail("Cannot parse worksheet '" + entry.name + "': " + read.error().message());
  }
  return book;
}

}  // namespace tarvo::documents::xlsx
