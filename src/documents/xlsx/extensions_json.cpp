/*
 * Builds the JSON form of a parsed workbook's extensions, with one small builder for each kind of
 * record. xlsx_extensions_json is the outermost: it walks the maps of the record through map_json
 * and hands a matching builder to each. The builders share no state and only read their argument,
 * so they can be called in any order. A reader of the result can tell two cases apart: a missing
 * key means the value was not set, while null stands for a number JSON cannot express.
 */
#include "documents/xlsx/extensions_json.h"

#include <cmath>

#include "common/json.h"

namespace tarvo::documents::xlsx {

nlohmann::json f32_json(float value) {
  // JSON has no notation for NaN or infinity, so these are caught before the number is formatted.
  if (!std::isfinite(value)) return nullptr;
  return f32_as_json_number(value);
}

// The style's own serializer keeps its fields in insertion order. Copying them one by one into a
// plain json object, which keeps its keys sorted, gives the order used here.
nlohmann::json cell_style_sorted_json(const CellStyle& style) {
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::ordered_json fields = cell_style_json(style);
  for (const auto& [key, value] : fields.items()) out[key] = value;
  // Has to come after the copy, because it replaces whatever the loop stored under this key.
  if (style.font_size) out["fontSize"] = f32_json(*style.font_size);
  return out;
}

nlohmann::json preview_image_json(const PreviewImage& i) {
  nlohmann::json out = {{"id", i.id},
                        {"dataUrl", i.data_url},
                        {"fromRow", i.from_row},
                        {"fromColumn", i.from_column},
                        {"fromRowOffset", f32_json(i.from_row_offset)},
                        {"fromColumnOffset", f32_json(i.from_column_offset)}};
  // The end position is set only for pictures anchored at two cells; one anchored at a single cell
  // has none of these four keys.
  if (i.to_row) out["toRow"] = *i.to_row;
  if (i.to_column) out["toColumn"] = *i.to_column;
  if (i.to_row_offset) out["toRowOffset"] = f32_json(*i.to_row_offset);
  if (i.to_column_offset) out["toColumnOffset"] = f32_json(*i.to_column_offset);
  if (i.width) out["width"] = f32_json(*i.width);
  if (i.height) out["height"] = f32_json(*i.height);
  if (i.alt_text) out["altText"] = *i.alt_text;
  return out;
}

nlohmann::json preview_comment_json(const CellComment& c) {
  nlohmann::json out = {{"text", c.text}};
  if (c.author) out["author"] = *c.author;
  return out;
}

nlohmann::json spreadsheet_warning_json(const SpreadsheetWarning& w) {
  nlohmann::json out = {{"category", w.category}, {"message", w.message}};
  if (w.sheet) out["sheet"] = *w.sheet;
  if (w.range) out["range"] = *w.range;
  return out;
}

nlohmann::json formula_diagnostics_json(const FormulaDiagnostics& d) {
  return {{"formulaCount", d.formula_count},
          {"missingCachedResultCount", d.missing_cached_result_count},
          {"manualCalculation", d.manual_calculation},
          {"recalculateOnOpen", d.recalculate_on_open}};
}

nlohmann::json alignment_record_json(const AlignmentRecord& r) {
  nlohmann::json out = nlohmann::json::object();
  if (r.horizontal) out["horizontal"] = *r.horizontal;
  if (r.vertical) out["vertical"] = *r.vertical;
  if (r.indent) out["indent"] = *r.indent;
  if (r.text_rotation) out["textRotation"] = *r.text_rotation;
  if (r.wrap_text) out["wrapText"] = *r.wrap_text;
  if (r.shrink_to_fit) out["shrinkToFit"] = *r.shrink_to_fit;
  return out;
}

nlohmann::json xlsx_extensions_json(const XlsxExtensions& x) {
  nlohmann::json out = nlohmann::json::object();
  // Created before the loop so that a workbook without warnings still gets an empty array instead
  // of no key.
  out["warnings"] = nlohmann::json::array();
  for (const auto& w : x.warnings) out["warnings"].push_back(spreadsheet_warning_json(w));
  out["dataBarExtensions"] = map_json(x.data_bar_extensions, [](const std::vector<DataBarExtension>& bars) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& bar : bars) {
      nlohmann::json ranges = nlohmann::json::array();
      // Four plain numbers form an inner array, so a bar with two ranges yields an array of two
      // four-number arrays.
      for (const auto& r : bar.ranges)
        ranges.push_back({r.first_row, r.first_column, r.last_row, r.last_column});
      list.push_back({{"ranges", ranges}, {"negativeFillColor", bar.negative_fill_color}});
    }
    return list;
  });
  out["explicitCells"] = map_json(x.explicit_cells, [](const std::set<std::string>& cells) {
    // The set is already in byte order, not in sheet order: "A10" comes before "A2".
    return nlohmann::json(std::vector<std::string>(cells.begin(), cells.end()));
  });
  out["alignmentReferences"] = map_json(x.alignment_references, [](const AlignmentReferences& a) {
    // Row and column numbers become text keys and are sorted as text, so row 10 comes before row
    // 2.
    return nlohmann::json{{"cells", map_json(a.cells, alignment_record_json)},
                          {"rows", map_json(a.rows, alignment_record_json)},
                          {"columns", map_json(a.columns, alignment_record_json)}};
  });
  out["staticStyleReferences"] = map_json(x.static_style_references, [](const StaticStyleReferences& s) {
    return nlohmann::json{{"cells", map_json(s.cells, cell_style_sorted_json)},
                          {"rows", map_json(s.rows, cell_style_sorted_json)},
                          {"columns", map_json(s.columns, cell_style_sorted_json)},
                          {"frozenRows", s.frozen_rows},
                          {"frozenColumns", s.frozen_columns}};
  });
  out["images"] = map_json(x.images, [](const std::vector<PreviewImage>& images) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : images) list.push_back(preview_image_json(i));
    return list;
  });
  out["comments"] = map_json(x.comments, [](const std::map<std::string, CellComment>& comments) {
    return map_json(comments, preview_comment_json);
  });
  out["formulaDiagnostics"] = formula_diagnostics_json(x.formula_diagnostics);
  return out;
}

}  // namespace tarvo::documents::xlsx
