#pragma once
// The workbook reader of the spreadsheet preview: every worksheet in workbook order with its cells and
// stored values, shared and rich strings, cell, row and column formats in the reader style model, sheet
// views with their panes and the worksheet's own conditional formatting blocks, and the theme. Every part
// is read through read_package_entry, so one size bound holds for the whole package.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "documents/xlsx/cell_style.h"

namespace tarvo::documents::xlsx {

struct ReaderRun {
  std::string text;
  std::optional<ReaderFont> font;
};

struct StoredValue {
  enum class Kind { empty, text, rich_text, number, boolean, error };
  Kind kind = Kind::empty;
  std::string text;  // text, and the error code of an error
  std::vector<ReaderRun> runs;
  double number = 0;
  bool boolean = false;
};

// The text conditional formatting compares: runs joined, numbers in their shortest round-trip decimal
// never in exponent form, "TRUE"/"FALSE", error codes as written.
std::string stored_value_text(const StoredValue& value);
// The shortest decimal that reads back to `value`, never in exponent form.
std::string shortest_decimal(double value);

struct ReaderCell {
  std::uint32_t row = 0;     // 1-based
  std::uint32_t column = 0;  // 1-based
  StoredValue value;
  std::optional<std::uint32_t> format;  // index into ReaderWorkbook::formats
};

struct ReaderColumnEntry {
  std::uint32_t first = 0;  // 1-based, first <= last <= kLastSheetColumn
  std::uint32_t last = 0;
  std::optional<std::uint32_t> format;
};

struct ReaderPane {
  std::optional<std::string> state;  // "frozen", "frozenSplit", "split"; anything else counts as split
  std::optional<double> x_split;
  std::optional<double> y_split;
};

struct ReaderSheetView {
  std::optional<ReaderPane> pane;
};

// A range of a sqref; a part left out of the text (a whole column or row) is absent.
struct SqrefRange {
  std::optional<std::uint32_t> start_row, start_column, end_row, end_column;
};

struct CfValueObject {
  std::string type;
  std::optional<std::string> value;
  bool gte = true;
};

struct CfScale {  // a colour scale or a data bar
  std::vector<CfValueObject> values;
  std::vector<ReaderColor> colors;
};

struct CfIconSet {
  std::optional<std::string> name;
  std::vector<CfValueObject> values;
  bool show_value = true;
  bool reverse = false;
};

struct CfRule {
  std::optional<std::string> type;
  std::optional<std::string> op;
  std::optional<std::string> text;
  std::int32_t priority = 0;
  bool stop_if_true = false;
  std::vector<std::string> formulas;
  std::optional<ReaderStyle> style;  // the differential style its dxfId names
  std::optional<CfScale> color_scale;
  std::optional<CfScale> data_bar;
  std::optional<CfIconSet> icon_set;
};

struct CfBlock {
  std::vector<SqrefRange> ranges;
  std::vector<CfRule> rules;
};

struct ReaderSheet {
  std::string name;
  bool hidden = false;
  std::uint32_t highest_row = 0;  // among the cells held; 0 without cells
  std::uint32_t highest_column = 0;
  std::map<std::uint32_t, std::optional<std::uint32_t>> rows;  // row number → its format
  std::vector<ReaderColumnEntry> columns;
  std::vector<ReaderCell> cells;
  std::vector<ReaderSheetView> views;
  std::vector<CfBlock> conditional_formats;
};

struct ReaderWorkbook {
  ThemeColors theme;
  std::vector<ReaderStyle> formats;  // one per cellXfs entry: its own font, fill, borders and alignment
  std::vector<ReaderSheet> sheets;
};

// Errors name the part that failed: "not a zip archive", a missing or oversized entry, XML that does not
// read. Cells past `keep_rows` or `keep_columns` count towards the highest row and column but are not kept.
Result<ReaderWorkbook> read_xlsx_workbook(const std::filesystem::path& path,
                                          std::uint32_t keep_rows = 0xFFFFFFFFu,
                                          std::uint32_t keep_columns = 0xFFFFFFFFu);

}  // namespace tarvo::documents::xlsx
