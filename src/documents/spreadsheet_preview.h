#pragma once
// The in-memory preview of one workbook: per sheet its row and column styles, frozen panes, styled and
// rich-text cells and its evaluated conditional formatting, beside what the extension parser reads from
// the package. Cell values, sizes and merges stay in the workbook copy the front end reads itself.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "documents/conditional_format.h"
#include "documents/styles_document.h"
#include "documents/xlsx/cell_style.h"
#include "documents/xlsx/extensions.h"

namespace tarvo::documents {

inline constexpr std::uint32_t kPreviewRowLimit = 20000;
inline constexpr std::uint32_t kPreviewColumnLimit = 512;

struct SheetPreview {
  std::string name;
  std::vector<std::optional<std::uint32_t>> row_styles;     // rows 1..row_count
  std::vector<std::optional<std::uint32_t>> column_styles;  // columns 1..column_count
  std::uint32_t row_count = 1;
  std::uint32_t column_count = 1;
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_columns = 0;
};

struct PreviewCell {
  std::optional<std::vector<RichTextRun>> rich_text;
  std::uint32_t row = 0;  // 0-based
  std::uint32_t column = 0;
  std::optional<std::uint32_t> style;
};

struct SpreadsheetPreviewDocument {
  std::vector<xlsx::CellStyle> styles;
  std::vector<SheetPreview> sheets;
  std::vector<xlsx::SpreadsheetWarning> warnings;
  std::map<std::string, std::vector<PreviewCell>> cells;
  std::map<std::string, std::set<std::string>> explicit_cells;
  std::map<std::string, ConditionalStyles> conditional_styles;
  std::map<std::string, std::unordered_map<std::string, DataBarFill>> data_bars;
  std::map<std::string, std::unordered_map<std::string, ConditionalIcon>> conditional_icons;
  std::map<std::string, xlsx::AlignmentReferences> alignment_references;
  std::map<std::string, xlsx::StaticStyleReferences> static_style_references;
  std::map<std::string, std::vector<xlsx::PreviewImage>> images;
  std::map<std::string, std::map<std::string, xlsx::CellComment>> comments;
  xlsx::FormulaDiagnostics formula_diagnostics;
};

// Reads the whole workbook; blocking. Errors: "Cannot read spreadsheet preview: " + the reader's text,
// "Workbook has no readable sheets", or the style list's own error.
Result<SpreadsheetPreviewDocument> build_spreadsheet_preview(const std::filesystem::path& workbook);

}  // namespace tarvo::documents
