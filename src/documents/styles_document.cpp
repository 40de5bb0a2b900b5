/*
 * Builds the styles part of a spreadsheet preview and turns it into JSON. One route goes through a
 * finished preview document sheet by sheet: style numbers are resolved to full styles, alignment
 * and static style references are laid over them, and conditional results, images and comments are
 * copied beside them. The other route needs just the workbook file and fills the same structures
 * from the extension parser. Both results share one JSON step, so a new sheet field reaches the
 * answer only once that step writes it.
 */
#include "documents/styles_document.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "documents/spreadsheet_preview.h"
#include "documents/xlsx/extensions_json.h"

namespace tarvo::documents {

namespace {

using xlsx::map_json;

const auto number = xlsx::f32_json;
const auto style_json = xlsx::cell_style_sorted_json;

nlohmann::json sheet_json(const SheetStylesPreview& s) {
  nlohmann::json out = {
      {"name", s.name},
      {"frozenRows", s.frozen_rows},
      {"frozenColumns", s.frozen_columns},
      {"cells", map_json(s.cells, style_json)},
      {"conditionalStyles", map_json(s.conditional_styles, style_json)},
      {"dataBars", map_json(s.data_bars,
                            [](const DataBarFill& b) {
                              return nlohmann::json{{"color", b.color},
                                                    {"startPercent", number(b.start_percent)},
                                                    {"widthPercent", number(b.width_percent)}};
                            })},
      {"conditionalIcons", map_json(s.conditional_icons,
                                    [](const ConditionalIcon& i) {
                                      return nlohmann::json{{"iconSet", i.icon_set},
                                                            {"level", i.level},
                                                            {"count", i.count},
                                                            {"showValue", i.show_value}};
                                    })},
      {"richText", map_json(s.rich_text,
                            [](const std::vector<RichTextRun>& runs) {
                              // Has to start as an array: a default json value is null, so a cell
                              // with an empty run list would otherwise come out as null instead of
                              // an empty list.
                              nlohmann::json list = nlohmann::json::array();
                              for (const auto& r : runs)
                                list.push_back({{"text", r.text}, {"style", style_json(r.style)}});
                              return list;
                            })},
      {"comments", map_json(s.comments, xlsx::preview_comment_json)},
      {"rows", map_json(s.rows, style_json)},
      {"columns", map_json(s.columns, style_json)},
  };
  nlohmann::json images = nlohmann::json::array();
  for (const auto& i : s.images) images.push_back(xlsx::preview_image_json(i));
  out["images"] = std::move(images);
  // The key is left out when the optional is empty, which lets a reader tell a sheet whose
  // explicit cells are unknown from a sheet that has none.
  if (s.explicit_cells)
    out["explicitCells"] = map_json(*s.explicit_cells, [](bool v) { return nlohmann::json(v); });
  return out;
}

// Looks a key up without inserting it. The result points into the map, so it is valid only while
// that entry exists; null means the sheet has no entry, and the caller then skips that step.
template <class Map, class Key>
const typename Map::mapped_type* entry_of(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Keeps two cases apart: a null set leaves the optional empty, while an empty set still engages it
// with an empty map. From the set A1, B2 the map gets both keys as true; false is never stored.
void set_explicit_cells(SheetStylesPreview& sheet, const std::set<std::string>* cells) {
  if (!cells) return;
  sheet.explicit_cells.emplace();
  for (const auto& key : *cells) (*sheet.explicit_cells)[key] = true;
}

// Lays every entry of `refs` onto the style of its key, an empty style inserted first where missing.
template <class Styles, class Refs, class Apply>
void apply_references(Styles& styles, const Refs& refs, Apply&& apply) {
  for (const auto& [key, value] : refs) apply(styles[key], value);
}

}  // namespace

// Each sheet of the document gives one sheet here, in the same order, even if nothing about it is
// styled.
SpreadsheetStylesPreview assemble_styles_preview(const SpreadsheetPreviewDocument& doc) {
  SpreadsheetStylesPreview preview;
  preview.warnings = doc.warnings;
  preview.formula_diagnostics = doc.formula_diagnostics;
  preview.status = doc.warnings.empty() ? "complete" : "partial";
  // Turns an optional style number into a pointer into the document's list. A missing number and
  // one past the end both give null, so a bad index leaves the cell, row or column without a base
  // style and is not an error.
  const auto style_at = [&](const std::optional<std::uint32_t>& index) -> const xlsx::CellStyle* {
    return index && *index < doc.styles.size() ? &doc.styles[*index] : nullptr;
  };
  for (const auto& sheet : doc.sheets) {
    SheetStylesPreview out;
    out.name = sheet.name;
    out.frozen_rows = sheet.frozen_rows;
    out.frozen_columns = sheet.frozen_columns;
    if (const auto* cells = entry_of(doc.cells, sheet.name)) {
      for (const auto& cell : *cells) {
        const std::string key = cell_key(cell.row, cell.column);
        // Style and rich text are independent: a cell without a usable style number can still
        // contribute its runs.
        if (const auto* style = style_at(cell.style)) out.cells[key] = *style;
        if (cell.rich_text) out.rich_text[key] = *cell.rich_text;
      }
    }
    // The vectors count from 0 but the preview's keys count from 1, so the style at position 0
    // goes to row 1. The columns below follow the same rule.
    for (std::size_t i = 0; i < sheet.row_styles.size(); ++i)
      if (const auto* style = style_at(sheet.row_styles[i]))
        out.rows[static_cast<std::uint32_t>(i + 1)] = *style;
    for (std::size_t i = 0; i < sheet.column_styles.size(); ++i)
      if (const auto* style = style_at(sheet.column_styles[i]))
        out.columns[static_cast<std::uint32_t>(i + 1)] = *style;
    // The order of the layers decides who wins: number-based style, then alignment, then static
    // style, each replacing only the fields it has set. If the base says left, the alignment
    // center and the static style has no horizontal value, center stays; if the static style says
    // right, the cell ends as right.
    if (const auto* refs = entry_of(doc.alignment_references, sheet.name)) {
      apply_references(out.cells, refs->cells, xlsx::apply_alignment_override);
      apply_references(out.rows, refs->rows, xlsx::apply_alignment_override);
      apply_references(out.columns, refs->columns, xlsx::apply_alignment_override);
    }
    if (const auto* refs = entry_of(doc.static_style_references, sheet.name)) {
      apply_references(out.cells, refs->cells, xlsx::overlay_cell_style);
      apply_references(out.rows, refs->rows, xlsx::overlay_cell_style);
      apply_references(out.columns, refs->columns, xlsx::overlay_cell_style);
    }
    set_explicit_cells(out, entry_of(doc.explicit_cells, sheet.name));
    if (const auto* m = entry_of(doc.conditional_styles, sheet.name))
      m->for_each([&](const std::string& key, const xlsx::CellStyle& style) {
        // The first style stays if a key comes up twice, as emplace does not overwrite.
        out.conditional_styles.emplace(key, style);
      });
    if (const auto* m = entry_of(doc.data_bars, sheet.name)) out.data_bars.insert(m->begin(), m->end());
    if (const auto* m = entry_of(doc.conditional_icons, sheet.name))
      out.conditional_icons.insert(m->begin(), m->end());
    if (const auto* m = entry_of(doc.images, sheet.name)) out.images = *m;
    if (const auto* m = entry_of(doc.comments, sheet.name)) out.comments = *m;
    preview.sheets.push_back(std::move(out));
  }
  return preview;
}

SpreadsheetStylesPreview assemble_fallback_styles_preview(const std::string& failure,
                                                          const std::filesystem::path& workbook) {
  SpreadsheetStylesPreview preview;
  // The reason for falling back goes in first, before any warning of the parser, and ensures that
  // this document never has an empty warning list.
  preview.warnings.push_back({"style-parse", failure, std::nullopt, std::nullopt});
  auto ext = xlsx::parse_xlsx_extensions(workbook);
  if (!ext) {
    preview.warnings.push_back(
        {"ooxml-static-style-parse", ext.error().message(), std::nullopt, std::nullopt});
    preview.status = "unavailable";
    return preview;
  }
  for (auto& w : ext->warnings) preview.warnings.push_back(std::move(w));
  preview.formula_diagnostics = ext->formula_diagnostics;
  std::set<std::string> built;
  for (const auto& name : ext->sheet_names) {
    const auto refs = ext->static_style_references.find(name);
    // A name without static references was not read successfully and gets no sheet. The set stops
    // a repeated sheet name from producing a second sheet; since the lookup is tested first, only
    // names that have references enter it.
    if (refs == ext->static_style_references.end() || !built.insert(name).second) continue;
    SheetStylesPreview sheet;
    sheet.name = name;
    sheet.frozen_rows = refs->second.frozen_rows;
    sheet.frozen_columns = refs->second.frozen_columns;
    sheet.cells = refs->second.cells;
    sheet.rows = refs->second.rows;
    sheet.columns = refs->second.columns;
    set_explicit_cells(sheet, entry_of(ext->explicit_cells, name));
    if (const auto* images = entry_of(ext->images, name)) sheet.images = *images;
    if (const auto* comments = entry_of(ext->comments, name)) sheet.comments = *comments;
    preview.sheets.push_back(std::move(sheet));
  }
  // Never "complete" on this route: with one sheet or more the result is partial, and with none it
  // equals the status given when the parser itself fails.
  preview.status = preview.sheets.empty() ? "unavailable" : "partial";
  return preview;
}

nlohmann::json styles_preview_json(const SpreadsheetStylesPreview& p) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : p.warnings) warnings.push_back(xlsx::spreadsheet_warning_json(w));
  nlohmann::json sheets = nlohmann::json::array();
  for (const auto& s : p.sheets) sheets.push_back(sheet_json(s));
  // Each inner pair starts with a string, so nlohmann builds an object from this list, not an
  // array of arrays.
  return {{"status", p.status},
          {"warnings", std::move(warnings)},
          {"formulaDiagnostics", xlsx::formula_diagnostics_json(p.formula_diagnostics)},
          {"sheets", std::move(sheets)}};
}

}  // namespace tarvo::documents
