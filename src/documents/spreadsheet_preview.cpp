/*
 * Builds a spreadsheet preview from two separate reads of the same workbook. The extension parser
 * may fail, which only adds a warning, while a failure of the workbook reader ends the build. Each
 * sheet is then clamped to the preview limits and its row, column and cell formats are turned into
 * numbers in one style list shared by all sheets. Conditional formatting is evaluated per sheet,
 * and the results are stored under the sheet's name. The style list and the remaining extension
 * data move into the document after the last sheet, because the loop still uses them.
 */
#include "documents/spreadsheet_preview.h"

#include <algorithm>
#include <cmath>

#include "documents/xlsx/xlsx_reader.h"

namespace tarvo::documents {

namespace {

// A split as a pane count: rounded half away from zero, clamped to 0..4294967295.
std::uint32_t split_count(std::optional<double> split) {
  const double v = split.value_or(0);
  // NaN must be caught here, since converting it to an integer is undefined; the upper bound is
  // tested before the cast for the same reason. A split of 2.5 gives 3, and 0.4 gives 0.
  if (std::isnan(v) || v <= 0) return 0;
  const double rounded = std::round(v);
  return rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
}

// Formats are interned once each: equal formats already share their number through the style list.
class FormatInterner {
 public:
  FormatInterner(const xlsx::ReaderWorkbook& book, xlsx::StyleList& list)
      : book_(book), list_(list), cache_(book.formats.size()) {}

  Result<std::optional<std::uint32_t>> operator()(const std::optional<std::uint32_t>& format) {
    // A missing format or an index beyond the workbook's formats means no style, not an error.
    if (!format || *format >= cache_.size()) return std::optional<std::uint32_t>();
    auto& cached = cache_[*format];
    if (!cached) {
      auto interned = xlsx::intern_cell_style(book_.formats[*format], book_.theme, list_);
      if (!interned) return fail(interned.error());
      cached = *interned;
    }
    return *cached;
  }

 private:
  // Both references must outlive the interner, and the cached numbers are valid only for this
  // list.
  const xlsx::ReaderWorkbook& book_;
  xlsx::StyleList& list_;
  // The outer optional is empty until a format is first asked for; an empty inner one records that
  // the format was interned and has no style, so it is not worked out again.
  std::vector<std::optional<std::optional<std::uint32_t>>> cache_;
};

}  // namespace

Result<SpreadsheetPreviewDocument> build_spreadsheet_preview(const std::filesystem::path& workbook) {
  SpreadsheetPreviewDocument doc;
  xlsx::XlsxExtensions ext;
  if (auto parsed = xlsx::parse_xlsx_extensions(workbook)) {
    ext = std::move(*parsed);
    doc.warnings = ext.warnings;
  } else {
    // `ext` stays empty in this case, so the preview is still built, just without images, comments
    // and the other extension data.
    doc.warnings.push_back({"ooxml-extension-parse", parsed.error().message(), std::nullopt, std::nullopt});
  }

  auto book = xlsx::read_xlsx_workbook(workbook, kPreviewRowLimit, kPreviewColumnLimit);
  if (!book) return fail("Cannot read spreadsheet preview: " + book.error().message());

  xlsx::StyleList list;
  FormatInterner intern(*book, list);
  static const std::vector<xlsx::DataBarExtension> kNoBars;
  for (const auto& sheet : book->sheets) {
    SheetPreview out;
    out.name = sheet.name;
    // An empty sheet still gets one row and one column, and a sheet of 50000 rows is cut to 20000.
    out.row_count = std::min(std::max<std::uint32_t>(sheet.highest_row, 1), kPreviewRowLimit);
    out.column_count = std::min(std::max<std::uint32_t>(sheet.highest_column, 1), kPreviewColumnLimit);

    out.row_styles.resize(out.row_count);
    for (const auto& [row, format] : sheet.rows) {
      // Stored rows count from 1 and the vector from 0; rows beyond the clamped count have no
      // slot.
      if (row < 1 || row > out.row_count) continue;
      auto style = intern(format);
      if (!style) return fail(style.error());
      out.row_styles[row - 1] = *style;
    }
    out.column_styles.resize(out.column_count);
    // A separate flag is needed because an entry without a style also claims its columns. If
    // columns 1 to 3 come first with no format and 2 to 5 follow with style 7, columns 2 and 3
    // stay unstyled and 4 and 5 get 7.
    std::vector<bool> taken(out.column_count, false);
    for (const auto& entry : sheet.columns) {
      // An entry may run far past the preview's edge, so its end is clamped to the column count.
      for (std::uint32_t c = entry.first; c <= std::min(entry.last, out.column_count); ++c) {
        if (taken[c - 1]) continue;  // the first entry of a column holds
        taken[c - 1] = true;
        auto style = intern(entry.format);
        if (!style) return fail(style.error());
        out.column_styles[c - 1] = *style;
      }
    }

    std::vector<PreviewCell> cells;
    for (const auto& cell : sheet.cells) {
      if (cell.row < 1 || cell.column < 1 || cell.row > out.row_count || cell.column > out.column_count)
        continue;
      auto style = intern(cell.format);
      if (!style) return fail(style.error());
      PreviewCell kept{std::nullopt, cell.row - 1, cell.column - 1, *style};
      if (cell.value.kind == xlsx::StoredValue::Kind::rich_text) {
        kept.rich_text.emplace();
        // A run without a font of its own gets a default CellStyle, so each run still carries one.
        for (const auto& run : cell.value.runs)
          kept.rich_text->push_back(
              {run.text, run.font ? xlsx::font_cell_style(*run.font, book->theme) : xlsx::CellStyle{}});
      }
      // A plain cell without a style is left out, since the preview holds no cell values.
      if (kept.style || kept.rich_text) cells.push_back(std::move(kept));
    }

    const auto bars = ext.data_bar_extensions.find(sheet.name);
    // The shared empty list lets the reference bind without a copy when the sheet has no data bar
    // extensions.
    const auto& bar_list = bars == ext.data_bar_extensions.end() ? kNoBars : bars->second;
    ConditionalResults conditional;
    // The lookup covers the sheet as read, not the filtered `cells`, so rules can also see cells
    // dropped above. The blocks add to one `conditional` in turn.
    const SheetCells lookup(sheet);
    for (const auto& block : sheet.conditional_formats)
      evaluate_conditional_formatting_block(lookup, block, out.row_count, out.column_count, bar_list,
                                            book->theme, conditional);

    // The first view that has a pane decides; later views are ignored.
    const auto view = std::find_if(sheet.views.begin(), sheet.views.end(),
                                   [](const xlsx::ReaderSheetView& v) { return v.pane.has_value(); });
    if (view != sheet.views.end()) {
      const auto& pane = *view->pane;
      // A pane in another state freezes nothing. When frozen, y_split counts rows and x_split
      // columns: a y_split of 1 with no x_split freezes the top row only, and a split larger than
      // the sheet is cut to its size.
      if (pane.state == "frozen" || pane.state == "frozenSplit") {
        out.frozen_rows = std::min(out.row_count, split_count(pane.y_split));
        out.frozen_columns = std::min(out.column_count, split_count(pane.x_split));
      }
    }

    // A rule whose formula the evaluator cannot read drew nothing: say so, once per formula and sheet.
    for (const auto& formula : conditional.unevaluated_formulas)
      doc.warnings.push_back(
          {"conditional-format-formula",
           "Conditional formatting formula '" + formula + "' is not evaluated by the preview", sheet.name,
           std::nullopt});

    doc.cells[sheet.name] = std::move(cells);
    doc.conditional_styles[sheet.name] = std::move(conditional.styles);
    doc.data_bars[sheet.name] = std::move(conditional.data_bars);
    doc.conditional_icons[sheet.name] = std::move(conditional.icons);
    // Using find adds an entry only for sheets the parser reported, unlike the four maps above,
    // which get one for each sheet.
    if (const auto found = ext.explicit_cells.find(sheet.name); found != ext.explicit_cells.end())
      doc.explicit_cells[sheet.name] = found->second;
    if (const auto found = ext.alignment_references.find(sheet.name); found != ext.alignment_references.end())
      doc.alignment_references[sheet.name] = found->second;
    doc.sheets.push_back(std::move(out));
  }
  if (doc.sheets.empty()) return fail("Workbook has no readable sheets");
  // The list can move out only now, as interning appended to it throughout the loop.
  doc.styles = std::move(list.styles);
  doc.static_style_references = std::move(ext.static_style_references);
  doc.images = std::move(ext.images);
  doc.comments = std::move(ext.comments);
  doc.formula_diagnostics = ext.formula_diagnostics;
  return doc;
}

}  // namespace tarvo::documents
