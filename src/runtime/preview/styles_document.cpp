/*
 * Builds a reduced style preview for a workbook whose normal style parsing failed, and turns style
 * previews into JSON. The fallback reads the workbook's extension data and joins its per-sheet
 * maps by sheet name into one preview per sheet, with the original failure kept as a warning. The
 * JSON side walks a preview of either kind and leaves the details of styles, comments and images
 * to the xlsx helpers.
 */
#include "runtime/preview/styles_document.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "runtime/preview/xlsx/extensions_json.h"

namespace tarvo::runtime::preview {

namespace {

using xlsx::map_json;

// Bound to short names once, so the same callable can be handed to map_json and also called
// directly inside the lambdas below.
const auto number = xlsx::f32_json;
const auto style_json = xlsx::cell_style_sorted_json;

nlohmann::json sheet_json(const SheetStylesPreview& s) {
  // nlohmann reads a braced list as an object only when every element is a pair starting with a
  // string. An entry that breaks this shape would turn the whole value into an array.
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
                              nlohmann::json list = nlohmann::json::array();
                              // Runs go out in their stored order, because together they spell the
                              // cell's text. Each becomes an object with "text" and "style".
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
  // Left out entirely when the information is absent, so a reader can tell "unknown" from a sheet
  // that has no explicit cells.
  if (s.explicit_cells)
    out["explicitCells"] = map_json(*s.explicit_cells, [](bool v) { return nlohmann::json(v); });
  return out;
}

}  // namespace

SpreadsheetStylesPreview assemble_fallback_styles_preview(const std::string& failure,
                                                          const std::filesystem::path& workbook) {
  SpreadsheetStylesPreview preview;
  // The original failure goes first, ahead of the warnings gathered while reading the extensions,
  // and is present in both outcomes.
  preview.warnings.push_back({"style-parse", failure, std::nullopt, std::nullopt});
  auto ext = xlsx::parse_xlsx_extensions(workbook);
  if (!ext) {
    preview.warnings.push_back(
        {"ooxml-static-style-parse", ext.error().message(), std::nullopt, std::nullopt});
    // Nothing could be read, so the result carries two warnings and no sheets.
    preview.status = "unavailable";
    return preview;
  }
  for (auto& w : ext->warnings) preview.warnings.push_back(std::move(w));
  preview.formula_diagnostics = ext->formula_diagnostics;
  std::set<std::string> built;
  for (const auto& name : ext->sheet_names) {
    const auto refs = ext->static_style_references.find(name);
    // Sheets without static style references are skipped, even if they have images or comments.
    // The `built` set keeps a repeated name from producing a second sheet; order follows
    // sheet_names.
    if (refs == ext->static_style_references.end() || !built.insert(name).second) continue;
    SheetStylesPreview sheet;
    sheet.name = name;
    sheet.frozen_rows = refs->second.frozen_rows;
    sheet.frozen_columns = refs->second.frozen_columns;
    // Conditional styles, data bars, conditional icons and rich text are not filled in on this
    // path, which is why the status never gets better than "partial".
    sheet.cells = refs->second.cells;
    sheet.rows = refs->second.rows;
    sheet.columns = refs->second.columns;
    if (const auto cells = ext->explicit_cells.find(name); cells != ext->explicit_cells.end()) {
      // Created even when the list is empty, so "explicitCells" still appears in the JSON. A key
      // listed twice simply sets the same entry again.
      sheet.explicit_cells.emplace();
      for (const auto& key : cells->second) (*sheet.explicit_cells)[key] = true;
    }
    if (const auto images = ext->images.find(name); images != ext->images.end())
      sheet.images = images->second;
    if (const auto comments = ext->comments.find(name); comments != ext->comments.end())
      sheet.comments = comments->second;
    preview.sheets.push_back(std::move(sheet));
  }
  // Example: three sheet names of which one has style references give one sheet and "partial";
  // with none, the status is "unavailable" although the extensions were read.
  preview.status = preview.sheets.empty() ? "unavailable" : "partial";
  return preview;
}

nlohmann::json styles_preview_json(const SpreadsheetStylesPreview& p) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : p.warnings) warnings.push_back(xlsx::spreadsheet_warning_json(w));
  nlohmann::json sheets = nlohmann::json::array();
  for (const auto& s : p.sheets) sheets.push_back(sheet_json(s));
  return {{"status", p.status},
          {"warnings", std::move(warnings)},
          {"formulaDiagnostics", xlsx::formula_diagnostics_json(p.formula_diagnostics)},
          {"sheets", std::move(sheets)}};
}

}  // namespace tarvo::runtime::preview
