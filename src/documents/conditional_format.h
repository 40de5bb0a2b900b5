#pragma once
// The pieces of conditional formatting evaluation that work without the workbook model: cell keys,
// thresholds of value objects, colour-scale colours, data bar geometry, icon levels, the text of text
// rules, cell-value comparisons and the small evaluator of expression formulas. Nothing here fails: what
// cannot be evaluated does not match.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "documents/xlsx/extensions.h"
#include "documents/xlsx/xlsx_reader.h"

namespace tarvo::documents {

struct DataBarFill {
  std::string color;  // "#RRGGBB"
  float start_percent = 0;
  float width_percent = 0;
  bool operator==(const DataBarFill&) const = default;
};

struct ConditionalIcon {
  std::string icon_set;
  std::uint8_t level = 0;
  std::uint8_t count = 0;
  bool show_value = true;
  bool operator==(const ConditionalIcon&) const = default;
};

// Column letters (bijective base 26) and the 1-based row of a 0-based row and column: (2, 1) → "B3".
std::string cell_key(std::uint32_t row, std::uint32_t column);

// Resolves a value object ("min", "max", "num", "percent", "percentile", "formula") over the block's
// numbers sorted ascending; none without values or when the value text does not read.
std::optional<double> resolve_cfvo(std::string_view type, const std::optional<std::string>& value,
                                   const std::vector<double>& sorted_values);

using CfColor = std::array<std::uint8_t, 3>;
// "#RRGGBB" between a and b at t (clamped to 0..1), each channel rounded half away from zero.
std::string interpolate_color(const CfColor& a, const CfColor& b, double t);
// The colour of v on a scale of (value, colour) stops in their order.
std::string color_scale_color(double v, const std::vector<std::pair<double, CfColor>>& stops);

struct DataBarGeometry {
  float start_percent = 0;
  float width_percent = 0;
  bool operator==(const DataBarGeometry&) const = default;
};
// Where the bar of v starts and how long it is, for a bar from `minimum` to `maximum`.
DataBarGeometry data_bar_geometry(double v, double minimum, double maximum);

// The icon of v: the highest threshold index i >= 1 passed (">" or "=" with gte), capped at count - 1,
// reversed on request.
std::uint8_t icon_level(double v, const std::vector<std::pair<double, bool>>& thresholds, std::uint8_t count,
                        bool reverse);

// A text rule's text: the attribute trimmed, else the first quoted literal of the first formula.
std::optional<std::string> rule_text(const std::optional<std::string>& text,
                                     const std::optional<std::string>& first_formula);
// Whether a cellIs rule with `op` (absent or unknown: lessThan) holds for v.
bool cell_is_holds(std::string_view op, double v, const std::optional<std::string>& first_formula,
                   const std::optional<std::string>& second_formula);

// A cell as the formula evaluator sees it: its number when the stored value is a finite number, else its
// text.
struct CfCell {
  std::optional<double> number;
  std::string text;
};
// The cell at a 1-based row and column; nullptr when the sheet holds none there.
using CfCellLookup = std::function<const CfCell*(std::uint32_t row, std::uint32_t column)>;

// Nested calls deeper than this are unknown, so no formula can exhaust the stack.
inline constexpr int kCfFormulaNestingLimit = 64;

// True, false or unknown (none) for an expression formula at a 1-based cell, its relative references
// moved from the anchor.
std::optional<bool> evaluate_cf_formula(std::string_view formula, const CfCellLookup& cells,
                                        std::uint32_t row, std::uint32_t column, std::uint32_t anchor_row,
                                        std::uint32_t anchor_column);

// The cells of one worksheet as the formula evaluator looks them up, indexed on the first lookup and kept
// for every block of the sheet.
class SheetCells {
 public:
  explicit SheetCells(const xlsx::ReaderSheet& sheet);
  ~SheetCells();
  const xlsx::ReaderSheet& sheet() const { return sheet_; }
  const CfCell* find(std::uint32_t row, std::uint32_t column) const;

 private:
  struct Index;
  const xlsx::ReaderSheet& sheet_;
  mutable std::unique_ptr<Index> index_;
};

// Conditional styles by cell key. A scale over a whole sheet gives an entry per cell but only a few
// hundred distinct styles, so each distinct style is held once and cells refer to it.
class ConditionalStyles {
 public:
  // Lays `style` over the entry of the cell at a 1-based row and column (an empty style where it has none).
  void overlay(std::uint32_t row, std::uint32_t column, const xlsx::CellStyle& style);
  // The style of the cell with that key ("B3"); std::out_of_range when it has none.
  const xlsx::CellStyle& at(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  void reserve(std::size_t cells) { cells_.reserve(cells); }
  // f(cell key, style) for every cell, in no order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [position, index] : cells_)
      f(cell_key(static_cast<std::uint32_t>(position >> 32) - 1, static_cast<std::uint32_t>(position) - 1),
        distinct_[index]);
  }

 private:
  struct StyleHash {
    std::size_t operator()(const xlsx::CellStyle& style) const;
  };
  std::uint32_t intern(const xlsx::CellStyle& style);
  std::vector<xlsx::CellStyle> distinct_;
  std::unordered_map<xlsx::CellStyle, std::uint32_t, StyleHash> distinct_index_;
  std::unordered_map<std::uint64_t, std::uint32_t> cells_;  // row << 32 | column → style number
};

// The results of a sheet's blocks, by cell key (the styles document orders them).
struct ConditionalResults {
  ConditionalStyles styles;
  std::unordered_map<std::string, DataBarFill> data_bars;
  std::unordered_map<std::string, ConditionalIcon> icons;
  // Rule formulas the evaluator could evaluate at none of the cells it tried them on, once each in block
  // and priority order: those rules drew nothing, which the preview must say.
  std::vector<std::string> unevaluated_formulas;
};

// Evaluates one block over the sheet's cells inside the counts; a later block's styles overlay earlier
// ones field by field, its bars and icons replace theirs.
void evaluate_conditional_formatting_block(const SheetCells& cells, const xlsx::CfBlock& block,
                                           std::uint32_t row_count, std::uint32_t column_count,
                                           const std::vector<xlsx::DataBarExtension>& data_bar_extensions,
                                           const xlsx::ThemeColors& theme, ConditionalResults& results);

}  // namespace tarvo::documents
