// The spreadsheet preview of one 20,000 x 50 sheet of numbers under one 3-colour scale over all of it,
// against reading the same sheet's cells without conditional formats. Target: the whole build (extension
// parser, reader, styles, the scale on a million cells) takes at most 3x the plain read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "documents/pptx_zip.h"
#include "documents/spreadsheet_preview.h"
#include "documents/xlsx/xlsx_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::documents;

constexpr int kRows = 20000;
constexpr int kColumns = 50;
constexpr double kBound = 3.0;

// Column letters are a base 26 without a zero digit, hence the c - 1 in both places. For column
// 50, 49 % 26 = 23 gives X, then c = 49 / 26 = 1 puts A in front: AX. Column 26 gives Z and stops.
// Columns count from 1; 0 gives an empty string.
std::string column_letters(int column) {
  std::string out;
  for (int c = column; c > 0; c = (c - 1) / 26)
    out.insert(out.begin(), static_cast<char>('A' + (c - 1) % 26));
  return out;
}

void write_workbook(const fs::path& path, bool scaled) {
  std::string sheet = R"(<worksheet><sheetViews><sheetView><pane ySplit="1" state="frozen"/></sheetView>)"
                      R"(</sheetViews><sheetData>)";
  std::vector<std::string> letters;
  for (int c = 1; c <= kColumns; ++c) letters.push_back(column_letters(c));
  for (int r = 1; r <= kRows; ++r) {
    sheet += fmt::format(R"(<row r="{}">)", r);
    // Values lie between 0.5 and 999.5 and are spread over the sheet instead of rising steadily;
    // A1 holds (37 + 101) % 1000 + 0.5 = 138.5. Row 1 alone takes cell format 1, the bold one.
    for (int c = 1; c <= kColumns; ++c)
      sheet += fmt::format(R"(<c r="{}{}"{}><v>{}</v></c>)", letters[c - 1], r, r == 1 ? R"( s="1")" : "",
                           (r * 37 + c * 101) % 1000 + 0.5);
    sheet += "</row>";
  }
  sheet += "</sheetData>";
  // This rule is the only difference between the two workbooks. Its range comes out as A1:AX20000,
  // and each cfvo pairs by position with a colour: minimum, 50th percentile, maximum.
  if (scaled)
    sheet +=
        fmt::format(R"(<conditionalFormatting sqref="A1:{}{}"><cfRule type="colorScale" priority="1">)"
                    R"(<colorScale><cfvo type="min"/><cfvo type="percentile" val="50"/><cfvo type="max"/>)"
                    R"(<color rgb="FFF8696B"/><color rgb="FFFFEB84"/><color rgb="FF63BE7B"/></colorScale>)"
                    R"(</cfRule></conditionalFormatting>)",
                    letters.back(), kRows);
  sheet += "</worksheet>";
  PptxZipWriter zip(sheet.size() / 4, std::time(nullptr));
  const auto add = [&](const std::string& name, const std::string& content) {
    if (!zip.start_entry(name) || !zip.write_entry(content)) std::abort();
  };
  add("xl/workbook.xml",
      R"(<workbook><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  add("xl/_rels/workbook.xml.rels",
      R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)");
  add("xl/styles.xml",
      R"(<styleSheet><fonts count="2"><font><sz val="11"/></font><font><b/></font></fonts><fills count="1">)"
      R"(<fill><patternFill patternType="none"/></fill></fills><borders count="1"><border/></borders>)"
      R"(<cellXfs count="2"><xf fontId="0"/><xf fontId="1"/></cellXfs></styleSheet>)");
  add("xl/worksheets/sheet1.xml", sheet);
  auto bytes = zip.finish();
  if (!bytes) std::abort();
  // The temporary stream closes at the end of this statement, so its buffer is flushed before a
  // benchmark opens the file.
  std::ofstream(path, std::ios::binary) << *bytes;
}

void BM_ColourScaleOverAMillionCells(benchmark::State& state) {
  char pattern[] = "/tmp/tarvo-bench-xlsx-preview-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  const fs::path dir = pattern;
  write_workbook(dir / "scaled.xlsx", true);
  write_workbook(dir / "plain.xlsx", false);
  double ratio = 0;
  for (auto _ : state) {
    const auto [build, read] = tarvo::bench::interleaved_best(
        [&] {
          auto doc = build_spreadsheet_preview(dir / "scaled.xlsx");
          // A build that skipped cells would look fast, so it counts only with a style for each of
          // the 1,000,000 cells. The key must match the sheet name written in workbook.xml, or at
          // throws.
          if (!doc || doc->conditional_styles.at("Data").size() != std::size_t{kRows} * kColumns)
            std::abort();
        },
        [&] {
          // The plain read takes the preview's own limits, and the cell count check confirms that
          // they cut nothing off this sheet.
          auto book = xlsx::read_xlsx_workbook(dir / "plain.xlsx", kPreviewRowLimit, kPreviewColumnLimit);
          if (!book || book->sheets.at(0).cells.size() != std::size_t{kRows} * kColumns) std::abort();
        },
        3);
    ratio = build / read;
    state.counters["build_ms"] = build * 1000;
    state.counters["read_ms"] = read * 1000;
  }
  fs::remove_all(dir);
  std::printf("20,000 x 50 cells: build under a 3-colour scale / plain read = %.2f\n", ratio);
  tarvo::bench::verdicts().at_most("scaled build / plain read", ratio, kBound);
}
// A fixed count of one keeps the library from calling the body again to settle on an iteration
// count, which would write both workbooks and record the verdict each time. The repetition happens
// inside interleaved_best.
BENCHMARK(BM_ColourScaleOverAMillionCells)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
