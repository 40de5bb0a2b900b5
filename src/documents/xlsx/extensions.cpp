/*
 * Reads the parts of a workbook package that supplement the cell data: calculation settings,
 * formula counts, explicit styles, alignments, images, comments, data bar ranges, and warnings
 * about formatting that is not drawn exactly. Small readers each walk one XML text with a callback
 * and keep their state in captured locals. The entry point at the end reads workbook-wide lists
 * first, because the sheets refer to styles and alignments by position in them, and then runs the
 * readers on every sheet it can load. Failing to open the package or read its sheet list is an
 * error; later failures mostly become warnings, so the rest of the workbook still comes through.
 */
#include "documents/xlsx/extensions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/unicode.h"
#include "documents/xlsx/package.h"
#include "documents/xml_pull.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents::xlsx {

namespace {

// A rule type outside this list is reported as not rendered, so the list has to match what the
// preview draws.
constexpr std::array<std::string_view, 11> kRenderedRuleTypes = {
    "cellIs",       "containsText", "notContainsText", "beginsWith", "endsWith", "duplicateValues",
    "uniqueValues", "expression",   "colorScale",      "dataBar",    "iconSet"};

bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::start_tag; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::end_tag; }

// Compares with the room left above a, since a + b could already have wrapped. At a = 4294967295
// the room is 0, so adding 1 stays at 4294967295 and does not return to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}

// Only a is lowered, so b has to be given in lower case: "Manual" matches "manual", but not the
// other way round.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

void read_calculation_properties(std::string_view workbook_xml, FormulaDiagnostics& diagnostics) {
  std::optional<FormulaDiagnostics> found;
  auto walked = walk_xml(workbook_xml, [&](const XmlEvent& e) {
    if (!e.is_tag() || e.local_name() != "calcPr") return true;
    // Starts from a copy so the formula counts already gathered survive, and goes back to the
    // caller only if the walk succeeds.
    FormulaDiagnostics d = diagnostics;
    const auto mode = e.attribute("calcMode");
    d.manual_calculation = mode && ascii_iequals(*mode, "manual");
    if (read_bool_attribute(e, "fullCalcOnLoad").value_or(false))
      d.recalculate_on_open = true;
    else if (read_bool_attribute(e, "forceFullCalc").value_or(false))
      d.recalculate_on_open = true;
    else
      d.recalculate_on_open = read_bool_attribute(e, "calcCompleted") == false;
    found = d;
    return false;  // only the first calcPr counts
  });
  if (walked && found) diagnostics = *found;
}

// Returns the formula cells first and, of those, the ones without a stored value second. A sheet
// with one cell holding formula and value, one holding just a formula and one holding just a value
// gives 2 and 1.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_formula_cells(std::string_view sheet_xml) {
  std::uint32_t formulas = 0, missing = 0;
  bool in_cell = false, has_formula = false, has_value = false;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    if (!e.is_tag() && !is_end(e)) return true;
    const std::string_view name = e.local_name();
    if (name == "c") {
      // A self-closed cell is neither start nor end here. It has no content to count and must not
      // open a cell that no end tag would close.
      if (is_start(e)) {
        in_cell = true;
        has_formula = has_value = false;
      } else if (is_end(e) && in_cell) {
        if (has_formula) {
          formulas = saturating_add(formulas, 1);
          if (!has_value) missing = saturating_add(missing, 1);
        }
        in_cell = false;
      }
    } else if (in_cell && e.is_tag()) {
      if (name == "f")
        has_formula = true;
      else if (name == "v")
        has_value = true;
    }
    return true;
  });
  // A partial count is withheld, so a sheet that breaks off midway adds nothing to the workbook's
  // totals.
  if (!walked) return std::nullopt;
  return std::pair{formulas, missing};
}

void add_formula_counts(FormulaDiagnostics& d, std::pair<std::uint32_t, std::uint32_t> counts) {
  d.formula_count = saturating_add(d.formula_count, counts.first);
  d.missing_cached_result_count = saturating_add(d.missing_cached_result_count, counts.second);
}

std::vector<PassWarning> audit_conditional_formatting(std::string_view sheet_xml) {
  // The set reports a type once however many rules use it, and fixes the order of the warnings.
  std::set<std::string> unsupported;  // ascending byte order
  bool in_icon_set = false, custom_icons = false, formula_threshold = false;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (e.is_tag() && name == "cfRule") {
      auto type = e.attribute("type");
      // A rule without a type attribute is passed over silently.
      if (type &&
          std::find(kRenderedRuleTypes.begin(), kRenderedRuleTypes.end(), *type) == kRenderedRuleTypes.end())
        unsupported.insert(std::move(*type));
    } else if (name == "iconSet") {
      if (e.is_tag()) {
        const auto custom = e.attribute("custom");
        if (custom == "true" || custom == "1") custom_icons = true;
        // A self-closed icon set may still be custom, but it must not set the flag, as no end tag
        // would reset it and thresholds of other rules would then be counted as its own.
        if (is_start(e)) in_icon_set = true;
      } else if (is_end(e)) {
        in_icon_set = false;
      }
    } else if (e.is_tag() && name == "cfvo" && in_icon_set) {
      if (e.attribute("type") == "formula") formula_threshold = true;
    }
    return true;
  });
  // A failed walk gives this one warning alone; findings made before the failure are dropped.
  if (!walked)
    return {{"conditional-format-audit", "Cannot audit conditional formatting: " + walked.error().message()}};
  std::vector<PassWarning> warnings;
  for (const auto& type : unsupported)
    warnings.emplace_back("conditional-format", "Conditional formatting rule '" + type + "' is not rendered");
  if (custom_icons)
    warnings.emplace_back(
        "conditional-icon-custom",
        "Custom conditional-format icon sets are not rendered by the native spreadsheet preview");
  if (formula_threshold)
    warnings.emplace_back("conditional-icon-formula-threshold",
                          "Formula thresholds in conditional-format icon sets are approximated by the native "
                          "spreadsheet preview");
  return warnings;
}

// Pairs the cell ranges of a conditional formatting block with its negative fill colour. Both are
// held until the block's end tag, so it does not matter which comes first inside it. A block that
// lacks the colour, or whose ranges read as empty, yields nothing.
Result<std::vector<DataBarExtension>> read_data_bar_extensions(std::string_view sheet_xml) {
  std::vector<DataBarExtension> bars;
  std::size_t depth = 0;
  bool collecting = false;
  std::string buffer;  // raw bytes, decoded once the block ends
  std::optional<std::string> color;
  // Returning false from the callback only stops the walk, so the reason is kept here and tested
  // ahead of the walk's own result.
  std::optional<std::string> decode_error;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (e.kind == XmlEventKind::text) {
      if (collecting) {
        auto text = e.decoded_text();
        if (!text) {
          decode_error = text.error().message();
          return false;
        }
        buffer += *text;
      }
    } else if (name == "conditionalFormatting") {
      if (is_start(e)) {
        ++depth;
        // Cleared at every start, so that a block cannot inherit ranges or a colour from the one
        // before it.
        color.reset();
        buffer.clear();
      } else if (is_end(e) && depth > 0) {
        --depth;
        if (color) {
          auto ranges = read_range_list(buffer);
          if (!ranges.empty()) bars.push_back(DataBarExtension{std::move(ranges), *color});
        }
        color.reset();
      }
    } else if (name == "sqref") {
      if (is_start(e) && depth > 0)
        collecting = true;
      else if (is_end(e))
        collecting = false;
    } else if (name == "negativeFillColor" && e.kind == XmlEventKind::empty_tag && depth > 0) {
      color = read_color_value(e.attribute("rgb"));
    }
    return true;
  });
  if (decode_error) return fail("Cannot decode data bar range: " + *decode_error);
  if (!walked) return fail("Cannot parse XLSX data bar extensions: " + walked.error().message());
  return bars;
}

// Warns about fills and borders that some cell format really uses. Formats name them by position,
// so positions of special fills and borders are gathered separately from the used ids and compared
// after the walk. With a plain fill 0, a patterned fill 1 and a gradient fill 2, and formats using
// 0 and 2, only the gradient warning appears.
std::vector<PassWarning> audit_styles(std::string_view styles_xml) {
  bool in_cell_xfs = false, in_fills = false, in_borders = false;
  std::size_t fill_counter = 0, border_counter = 0;
  std::optional<std::size_t> current_fill;
  std::set<std::size_t> used_fills, used_borders, gradients, patterns, diagonals;
  auto walked = walk_xml(styles_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "cellXfs" || name == "fills" || name == "borders") {
      bool& flag = name == "cellXfs" ? in_cell_xfs : (name == "fills" ? in_fills : in_borders);
      if (is_start(e))
        flag = true;
      else if (is_end(e))
        flag = false;
    } else if (name == "xf" && in_cell_xfs && e.is_tag()) {
      if (auto id = read_unsigned_attribute(e, "fillId")) used_fills.insert(*id);
      if (auto id = read_unsigned_attribute(e, "borderId")) used_borders.insert(*id);
    } else if (name == "fill" && in_fills) {
      if (is_start(e))
        current_fill = fill_counter++;
      else if (e.kind == XmlEventKind::empty_tag)
        ++fill_counter, current_fill.reset();
      else
        current_fill.reset();
    } else if (name == "patternFill" && current_fill && e.is_tag()) {
      const auto type = e.attribute("patternType");
      // An absent or empty pattern type is not reported, nor are "solid" and "none".
      if (type && !type->empty() && *type != "solid" && *type != "none") patterns.insert(*current_fill);
    } else if (name == "gradientFill" && current_fill && e.is_tag()) {
      gradients.insert(*current_fill);
    } else if (name == "border" && in_borders && e.is_tag()) {
      // Counted for each border, diagonal or not, to keep positions equal to the border ids.
      const std::size_t position = border_counter++;
      if (read_bool_attribute(e, "diagonalUp").value_or(false) ||
          read_bool_attribute(e, "diagonalDown").value_or(false))
        diagonals.insert(position);
    }
    return true;
  });
  std::vector<PassWarning> warnings;
  // Here a failed walk adds its warning, and what was found up to that point is still reported.
  if (!walked) warnings.emplace_back("style-audit", "Cannot audit XLSX styles: " + walked.error().message());
  const auto used = [](const std::set<std::size_t>& positions, const std::set<std::size_t>& ids) {
    return std::any_of(positions.begin(), positions.end(), [&](std::size_t p) { return ids.count(p) > 0; });
  };
  if (used(gradients, used_fills))
    warnings.emplace_back("gradient-fill",
                          "Gradient fills are approximated by the native spreadsheet preview");
  if (used(patterns, used_fills))
    warnings.emplace_back("pattern-fill", "Pattern fills are approximated by the native spreadsheet preview");
  if (used(diagonals, used_borders))
    warnings.emplace_back("diagonal-border",
                          "Diagonal borders are not rendered by the native spreadsheet preview");
  return warnings;
}

// Gives one record per cell format, in file order, so that the style number on a cell, row or
// column can index the list directly.
Result<std::vector<AlignmentRecord>> read_alignment_list(std::string_view styles_xml) {
  std::vector<AlignmentRecord> list;
  bool in_cell_xfs = false;
  std::optional<AlignmentRecord> pending;
  auto walked = walk_xml(styles_xml, [&](const XmlEvent& e) {
    const std::string_view name = e.local_name();
    if (name == "cellXfs") {
      if (is_start(e))
        in_cell_xfs = true;
      else if (is_end(e))
        in_cell_xfs = false;
    } else if (name == "xf" && in_cell_xfs) {
      if (is_start(e)) {
        pending = AlignmentRecord{};
      } else {
        // Reached by an end tag, with the record gathered since the start, or by a self-closed
        // format, which has no pending record. Both push exactly one entry, an empty one if there
        // was no alignment; skipping it would shift all later numbers.
        list.push_back(pending.value_or(AlignmentRecord{}));
        pending.reset();
      }
    } else if (name == "alignment" && pending && e.is_tag()) {
      pending = read_alignment_record(e);
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return list;
}

Result<std::set<std::string>> read_explicit_cells(std::string_view sheet_xml) {
  std::set<std::string> cells;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    // What counts is that the style attribute is present, whatever its value, so a cell that names
    // style 0 is explicit while a cell without the attribute is not.
    if (e.is_tag() && e.local_name() == "c" && e.raw_attribute("s")) {
      if (auto r = e.attribute("r")) cells.insert(std::move(*r));
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return cells;
}

namespace {

bool has_any_field(const AlignmentRecord& r) { return !(r == AlignmentRecord{}); }

// A value too large for T gives none instead of being cut: 4294967297 would otherwise turn into 1
// in 32 bits and address the wrong row or column.
template <class T>
std::optional<T> unsigned_value(const XmlEvent& e, std::string_view name) {
  const auto v = read_unsigned_attribute(e, name);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

// Every column of a span, at most up to the last a worksheet holds.
template <class F>
void for_each_column(std::uint64_t min, std::uint64_t max, F&& f) {
  // Both ends are included, so 2 to 4 calls f for 2, 3 and 4, and a min above max calls nothing.
  // The cap keeps a huge max from running on through columns that cannot exist.
  for (std::uint64_t c = min; c <= std::min<std::uint64_t>(max, kLastSheetColumn); ++c)
    f(static_cast<std::uint32_t>(c));
}

}  // namespace

Result<AlignmentReferences> read_alignment_references(std::string_view sheet_xml,
                                                      const std::vector<AlignmentRecord>& alignments) {
  AlignmentReferences refs;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    if (!e.is_tag()) return true;
    const std::string_view name = e.local_name();
    // Columns name their format in a different attribute from rows and cells.
    const auto index = read_unsigned_attribute(e, name == "col" ? "style" : "s");
    // References to an empty record are dropped at once. They could change nothing, yet laying
    // them on later would create empty styles for their keys.
    if (!index || *index >= alignments.size() || !has_any_field(alignments[*index])) return true;
    const AlignmentRecord& record = alignments[*index];
    if (name == "col") {
      const auto min = unsigned_value<std::uint32_t>(e, "min");
      const auto max = unsigned_value<std::uint32_t>(e, "max");
      if (min && max) for_each_column(*min, *max, [&](std::uint32_t c) { refs.columns[c] = record; });
    } else if (name == "row") {
      if (const auto r = unsigned_value<std::uint32_t>(e, "r")) refs.rows[*r] = record;
    } else if (name == "c") {
      if (auto r = e.attribute("r")) refs.cells[std::move(*r)] = record;
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return refs;
}

// Resolves each reference to a full style and copies it. Unlike the alignment reader, it records a
// style even if that is empty. An index past the end is ignored, so with an empty style list just
// the frozen panes remain.
Result<StaticStyleReferences> read_static_style_references(std::string_view sheet_xml,
                                                           const std::vector<CellStyle>& styles) {
  StaticStyleReferences refs;
  auto walked = walk_xml(sheet_xml, [&](const XmlEvent& e) {
    if (!e.is_tag()) return true;
    const std::string_view name = e.local_name();
    if (name == "c") {
      const auto index = read_unsigned_attribute(e, "s");
      auto r = e.attribute("r");
      if (index && *index < styles.size() && r) refs.cells[std::move(*r)] = styles[*index];
    } else if (name == "row") {
      const auto index = read_unsigned_attribute(e, "s");
      const auto r = unsigned_value<std::uint32_t>(e, "r");
      if (index && r && *index < styles.size()) refs.rows[*r] = styles[*index];
    } else if (name == "col") {
      const auto index = read_unsigned_attribute(e, "style");
      const auto min = read_unsigned_attribute(e, "min");
      const auto max = read_unsigned_attribute(e, "max");
      if (index && min && max && *index < styles.size())
        for_each_column(*min, *max, [&](std::uint32_t c) { refs.columns[c] = styles[*index]; });
    } else if (name == "pane") {
      const auto state = e.attribute("state");
      // A pane that is merely split holds no frozen rows or columns, so the counts stay at their
      // defaults.
      if (state == "frozen" || state == "frozenSplit") {
        refs.frozen_columns = read_split_attribute(e, "xSplit");
        refs.frozen_rows = read_split_attribute(e, "ySplit");
      }
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return refs;
}

// Files all results under sheet names, which other code uses to look them up. Every listed name
// goes into sheet_names, including those of sheets that later turn out to be unreadable.
Result<XlsxExtensions> parse_xlsx_extensions(const std::filesystem::path& path) {
  // A trial open, closed at once, that gives a plain system message for a missing or unreadable
  // file before the archive reader takes the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open XLSX extensions: " + std::generic_category().message(errno));
  ::close(fd);
  auto opened = plugin::skill::ZipReader::open(path);
  if (!opened) return fail("Cannot read XLSX extensions: " + opened.error().full_text());
  // The reader belongs to opened, so this reference is valid only as long as that local lives.
  plugin::skill::ZipReader& archive = **opened;

  auto workbook = read_package_entry(archive, "xl/workbook.xml");
  if (!workbook) return fail(workbook.error());
  auto workbook_rels = read_package_entry(archive, "xl/_rels/workbook.xml.rels");
  if (!workbook_rels) return fail(workbook_rels.error());

  // Kept as a vector to preserve the workbook's sheet order. The id leads through the
  // relationships below to the sheet's own entry.
  std::vector<std::pair<std::string, std::string>> sheets;
  auto listed = walk_xml(*workbook, [&](const XmlEvent& e) {
    if (e.is_tag() && e.local_name() == "sheet") {
      auto name = e.attribute("name");
      auto id = e.attribute("r:id");
      if (name && id) sheets.emplace_back(std::move(*name), std::move(*id));
    }
    return true;
  });
  if (!listed) return fail("Cannot parse workbook sheets: " + listed.error().message());
  std::unordered_map<std::string, std::string> targets;
  auto related = walk_xml(*workbook_rels, [&](const XmlEvent& e) {
    if (e.is_tag() && e.local_name() == "Relationship") {
      auto id = e.attribute("Id");
      auto target = e.attribute("Target");
      if (id && target) targets[std::move(*id)] = std::move(*target);
    }
    return true;
  });
  if (!related) return fail("Cannot parse workbook relationships: " + related.error().message());

  XlsxExtensions result;
  for (const auto& [name, id] : sheets) result.sheet_names.push_back(name);
  read_calculation_properties(*workbook, result.formula_diagnostics);

  // An unreadable or malformed theme leaves every slot empty, without a warning.
  ThemeColors theme{};
  if (auto theme_xml = read_package_entry(archive, "xl/theme/theme1.xml"))
    theme = read_theme_colors(*theme_xml);

  std::vector<AlignmentRecord> alignments;
  std::vector<CellStyle> static_styles;
  const auto workbook_warning = [&](std::string category, std::string message) {
    result.warnings.push_back(
        SpreadsheetWarning{std::move(category), std::move(message), std::nullopt, std::nullopt});
  };
  if (auto styles_xml = read_package_entry(archive, "xl/styles.xml"); !styles_xml) {
    workbook_warning("alignment-style-parse", styles_xml.error().message());
  } else {
    for (auto& [category, message] : audit_styles(*styles_xml)) workbook_warning(category, message);
    auto list = read_alignment_list(*styles_xml);
    if (!list) {
      workbook_warning("alignment-style-parse",
                       "Cannot parse XLSX alignment styles: " + list.error().message());
    } else if (auto styles = read_static_styles(*styles_xml, theme); !styles) {
      workbook_warning("alignment-style-parse", styles.error().message());
    } else {
      // Both lists are taken over only when both could be read. Otherwise they stay empty, no
      // index can match, and the sheets go on without alignments or static styles.
      alignments = std::move(*list);
      static_styles = std::move(*styles);
    }
  }

  ImageBudget budget;  // one for the whole workbook, spent in sheet order
  for (const auto& [sheet, id] : sheets) {
    const auto warn = [&, &sheet = sheet](std::string category, std::string message) {
      result.warnings.push_back(
          SpreadsheetWarning{std::move(category), std::move(message), sheet, std::nullopt});
    };
    const auto target = targets.find(id);
    if (target == targets.end()) {
      warn("worksheet-relationship", "Missing worksheet relationship '" + id + "'");
      // The skipped sheet keeps its name in the result but gets no static style entry, and by that
      // the fallback preview recognises that it has nothing to show. An unreadable worksheet below
      // ends the same way.
      continue;
    }
    // Targets are written relative to the workbook part, so its path is the base for resolving
    // them.
    const std::string entry = resolve_relationship_target("xl/workbook.xml", target->second);
    // A sheet over the entry bound is read up to the rows the preview shows, as the workbook reader does.
    auto text = read_worksheet_entry(archive, entry, kWorksheetRowLimit);
    if (!text) {
      warn("worksheet-style-parse", text.error().message());
      continue;
    }
    const std::string* xml = &text->xml;
    // The budget is passed on from sheet to sheet, so images on earlier sheets reduce what later
    // ones may use.
    SheetObjects objects = read_sheet_objects(archive, entry, *xml, budget);
    for (auto& [category, message] : objects.warnings) warn(category, message);
    if (!objects.images.empty()) result.images[sheet] = std::move(objects.images);
    if (!objects.comments.empty()) result.comments[sheet] = std::move(objects.comments);
    for (auto& [category, message] : audit_conditional_formatting(*xml)) warn(category, message);
    // A failed count gives no warning of its own and leaves the totals untouched.
    if (auto counts = count_formula_cells(*xml)) add_formula_counts(result.formula_diagnostics, *counts);
    auto bars = read_data_bar_extensions(*xml);
    if (!bars) {
      warn("data-bar-parse", bars.error().message());
    } else if (!bars->empty()) {
      result.data_bar_extensions[sheet] = std::move(*bars);
    }
    auto explicit_cells = read_explicit_cells(*xml);
    if (!explicit_cells)
      warn("cell-style-reference", "Cannot parse XLSX cell styles: " + explicit_cells.error().message());
    // Stored even when reading failed, as an empty set. A sheet that got this far therefore always
    // has an entry, which the styles document treats differently from a missing one.
    result.explicit_cells[sheet] = explicit_cells ? std::move(*explicit_cells) : std::set<std::string>();
    auto aligned = read_alignment_references(*xml, alignments);
    if (!aligned) {
      warn("alignment-reference", "Cannot parse XLSX alignment references: " + aligned.error().message());
    } else if (!aligned->cells.empty() || !aligned->rows.empty() || !aligned->columns.empty()) {
      result.alignment_references[sheet] = std::move(*aligned);
    }
    auto styled = read_static_style_references(*xml, static_styles);
    if (!styled)
      warn("static-style-reference",
           "Cannot parse XLSX static style references: " + styled.error().message());
    else
      result.static_style_references[sheet] = std::move(*styled);
  }
  return result;
}

}  // namespace tarvo::documents::xlsx
