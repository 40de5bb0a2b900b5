#pragma once
// The styles document of a spreadsheet preview (the answer's "styles"): resolved cell, row and column
// styles, conditional formatting results, rich text, frozen panes, images, comments and diagnostics, with
// its JSON form, a tree of objects whose keys are in ascending byte order.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "documents/conditional_format.h"
#include "documents/xlsx/extensions.h"

namespace tarvo::documents {

struct RichTextRun {
  std::string text;
  xlsx::CellStyle style;
};

struct SheetStylesPreview {
  std::string name;
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_columns = 0;
  std::map<std::string, xlsx::CellStyle> cells;
  std::optional<std::map<std::string, bool>> explicit_cells;
  std::map<std::string, xlsx::CellStyle> conditional_styles;
  std::map<std::string, DataBarFill> data_bars;
  std::map<std::string, ConditionalIcon> conditional_icons;
  std::map<std::string, std::vector<RichTextRun>> rich_text;
  std::vector<xlsx::PreviewImage> images;
  std::map<std::string, xlsx::CellComment> comments;
  std::map<std::uint32_t, xlsx::CellStyle> rows;
  std::map<std::uint32_t, xlsx::CellStyle> columns;
};

struct SpreadsheetPreviewDocument;

struct SpreadsheetStylesPreview {
  std::string status;  // "complete", "partial" or "unavailable"
  std::vector<xlsx::SpreadsheetWarning> warnings;
  xlsx::FormulaDiagnostics formula_diagnostics;
  std::vector<SheetStylesPreview> sheets;
};

// The styles document of a built preview; the document is only read ("partial" with any warning, else
// "complete").
SpreadsheetStylesPreview assemble_styles_preview(const SpreadsheetPreviewDocument& document);

// The reduced document from the extension parser alone, for when no full document could be built:
// "style-parse" with `failure` first, then the parser's warnings and one sheet per sheet whose static
// style references were read (in workbook order); "partial" with a sheet, else "unavailable".
SpreadsheetStylesPreview assemble_fallback_styles_preview(const std::string& failure,
                                                          const std::filesystem::path& workbook);

nlohmann::json styles_preview_json(const SpreadsheetStylesPreview& preview);

}  // namespace tarvo::documents
