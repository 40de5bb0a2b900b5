#pragma once
// The JSON forms of the extension parser's records: plain objects (keys in ascending byte order), optional
// fields left out, single-precision numbers in their shortest form and non-finite ones as null.
#include <nlohmann/json.hpp>

#include "runtime/preview/xlsx/extensions.h"

namespace tarvo::runtime::preview::xlsx {

nlohmann::json preview_image_json(const PreviewImage& image);
nlohmann::json preview_comment_json(const CellComment& comment);
nlohmann::json spreadsheet_warning_json(const SpreadsheetWarning& warning);
nlohmann::json formula_diagnostics_json(const FormulaDiagnostics& diagnostics);
nlohmann::json alignment_record_json(const AlignmentRecord& record);
// The whole record, ranges as [firstRow, firstColumn, lastRow, lastColumn] and explicit cells as sorted
// arrays.
nlohmann::json xlsx_extensions_json(const XlsxExtensions& extensions);

}  // namespace tarvo::runtime::preview::xlsx
