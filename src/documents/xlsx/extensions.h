#pragma once
// What a workbook's own package parts say beyond the workbook reader: calculation settings and formula
// cells, conditional formats the preview does not draw, the negative colour of extended data bars, and the
// warnings that tell the user what the preview approximates. The file is opened a second time as a zip
// archive; each needed part is read once and walked by independent passes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "documents/xlsx/objects.h"
#include "documents/xlsx/styles.h"

namespace tarvo::documents::xlsx {

struct SpreadsheetWarning {
  std::string category;
  std::string message;
  std::optional<std::string> sheet;
  std::optional<std::string> range;
  bool operator==(const SpreadsheetWarning&) const = default;
};

struct FormulaDiagnostics {
  std::uint32_t formula_count = 0;
  std::uint32_t missing_cached_result_count = 0;
  bool manual_calculation = false;
  bool recalculate_on_open = false;
  bool operator==(const FormulaDiagnostics&) const = default;
};

struct DataBarExtension {
  std::vector<CellRange> ranges;  // never empty
  std::string negative_fill_color;
  bool operator==(const DataBarExtension&) const = default;
};

struct AlignmentReferences {
  std::map<std::string, AlignmentRecord> cells;
  std::map<std::uint32_t, AlignmentRecord> rows;
  std::map<std::uint32_t, AlignmentRecord> columns;
  bool operator==(const AlignmentReferences&) const = default;
};

struct StaticStyleReferences {
  std::map<std::string, CellStyle> cells;
  std::map<std::uint32_t, CellStyle> rows;
  std::map<std::uint32_t, CellStyle> columns;
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_columns = 0;
  bool operator==(const StaticStyleReferences&) const = default;
};

// A column span expands at most to the last column a worksheet can hold.
inline constexpr std::uint32_t kLastSheetColumn = 16384;

struct XlsxExtensions {
  std::vector<std::string> sheet_names;  // every listed sheet, in workbook order
  std::vector<SpreadsheetWarning> warnings;
  std::map<std::string, std::vector<DataBarExtension>> data_bar_extensions;
  std::map<std::string, std::set<std::string>> explicit_cells;
  std::map<std::string, AlignmentReferences> alignment_references;
  std::map<std::string, StaticStyleReferences> static_style_references;
  std::map<std::string, std::vector<PreviewImage>> images;
  std::map<std::string, std::map<std::string, CellComment>> comments;
  FormulaDiagnostics formula_diagnostics;
};

// A warning as a pass raises it: (category, message).
using PassWarning = std::pair<std::string, std::string>;

// The first calcPr of the workbook part sets the two flags; a read error leaves them as they were.
void read_calculation_properties(std::string_view workbook_xml, FormulaDiagnostics& diagnostics);
// (formula cells, of those without a stored value) of one worksheet; none when its XML breaks off.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_formula_cells(std::string_view sheet_xml);
// Adds a sheet's counts, saturating.
void add_formula_counts(FormulaDiagnostics& diagnostics, std::pair<std::uint32_t, std::uint32_t> counts);
// The audit's warnings for one worksheet, in their order.
std::vector<PassWarning> audit_conditional_formatting(std::string_view sheet_xml);
// The extended data bars' negative colours of one worksheet, or the "data-bar-parse" warning's message.
Result<std::vector<DataBarExtension>> read_data_bar_extensions(std::string_view sheet_xml);

// The style audit's warnings for xl/styles.xml: "style-audit" on a read error, then "gradient-fill",
// "pattern-fill" and "diagonal-border" for features that cell formats use.
std::vector<PassWarning> audit_styles(std::string_view styles_xml);
// One record per cell format (all absent without an alignment), or the XML error.
Result<std::vector<AlignmentRecord>> read_alignment_list(std::string_view styles_xml);
// The worksheet passes over style references; each fails with the XML error.
Result<std::set<std::string>> read_explicit_cells(std::string_view sheet_xml);
Result<AlignmentReferences> read_alignment_references(std::string_view sheet_xml,
                                                      const std::vector<AlignmentRecord>& alignments);
Result<StaticStyleReferences> read_static_style_references(std::string_view sheet_xml,
                                                           const std::vector<CellStyle>& styles);

// Errors (the whole call fails): "Cannot open XLSX extensions: ", "Cannot read XLSX extensions: ", the
// entry reader's text for the workbook part or its relationships, "Cannot parse workbook sheets: ",
// "Cannot parse workbook relationships: ".
Result<XlsxExtensions> parse_xlsx_extensions(const std::filesystem::path& path);

}  // namespace tarvo::documents::xlsx
