#pragma once
// The JSON forms of the extension parser's records: plain objects (keys in ascending byte order), optional
// fields left out, single-precision numbers in their shortest form and non-finite ones as null.
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "documents/xlsx/extensions.h"

namespace tarvo::documents::xlsx {

// A single-precision number in its shortest form; null when not finite.
nlohmann::json f32_json(float value);
// A CellStyle as a plain (sorted) object.
nlohmann::json cell_style_sorted_json(const CellStyle& style);
// A map as an object: text keys as they are, number keys as decimal text.
template <class Map, class F>
nlohmann::json map_json(const Map& map, F&& value_json) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : map) {
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::string>)
      out[key] = value_json(value);
    else
      out[std::to_string(key)] = value_json(value);
  }
  return out;
}

nlohmann::json preview_image_json(const PreviewImage& image);
nlohmann::json preview_comment_json(const CellComment& comment);
nlohmann::json spreadsheet_warning_json(const SpreadsheetWarning& warning);
nlohmann::json formula_diagnostics_json(const FormulaDiagnostics& diagnostics);
nlohmann::json alignment_record_json(const AlignmentRecord& record);
// The whole record, ranges as [firstRow, firstColumn, lastRow, lastColumn] and explicit cells as sorted
// arrays.
nlohmann::json xlsx_extensions_json(const XlsxExtensions& extensions);

}  // namespace tarvo::documents::xlsx
