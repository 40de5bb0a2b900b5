// The extension parser on workbooks of N and 2N equal sheets, and on one 30 MiB worksheet.
// Targets: 2N sheets take 1.8x to 2.3x the time of N (the passes are linear in the sheets), and parsing the
// 30 MiB worksheet raises the peak resident memory by at most 3x the part's size (parts are read whole once
// and walked, never held as trees).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "documents/pptx_zip.h"
#include "documents/xlsx/extensions.h"

namespace {

namespace fs = std::filesystem;
using tarvo::documents::PptxZipWriter;
using tarvo::documents::xlsx::parse_xlsx_extensions;

// N is 24 sheets of about 256 KiB of XML each, so roughly 6 MiB unpacked against 12 MiB for 2N.
// The memory bound is a multiple of the unpacked part, not of the zipped file.
constexpr int kSheets = 24;
constexpr std::size_t kSheetBytes = 256 * 1024;
constexpr std::size_t kLargeSheetBytes = 30u << 20;
constexpr double kLowRatio = 1.8, kHighRatio = 2.3, kMemoryBound = 3.0;

// Cell format 1, bold and centred, is what s="1" in the worksheet cells points to. The index
// counts xf entries from 0, so reordering them changes what the cells refer to.
const char* kStyles =
    R"(<styleSheet><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border/></borders><cellXfs count="2"><xf fontId="0"/><xf fontId="1"><alignment horizontal="center"/></xf></cellXfs></styleSheet>)";

std::string worksheet(std::size_t bytes, bool styled) {
  std::string xml =
      R"(<worksheet><sheetViews><sheetView><pane ySplit="1" state="frozen"/></sheetView></sheetViews><sheetData>)";
  // The size is tested before each row, so the text passes the requested bytes by up to one row
  // and then the closing tags; no row is cut in the middle.
  for (int row = 1; xml.size() < bytes; ++row) {
    xml += fmt::format(R"(<row r="{}">)", row);
    for (char col = 'A'; col <= 'H'; ++col) {
      if (col == 'H')
        xml += fmt::format(R"(<c r="{}{}"><f>SUM(A{}:G{})</f><v>{}</v></c>)", col, row, row, row, row * 7);
      else if (styled && col == 'A')
        xml += fmt::format(R"(<c r="{}{}" s="1"><v>{}</v></c>)", col, row, row);
      else
        xml += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", col, row, row * (col - 'A' + 1));
    }
    xml += "</row>";
  }
  return xml +
         R"(</sheetData><conditionalFormatting sqref="A1:A9"><cfRule type="top10" rank="3"/></conditionalFormatting></worksheet>)";
}

void write_workbook(const fs::path& path, int sheets, std::size_t sheet_bytes, bool styled) {
  PptxZipWriter zip(sheet_bytes * static_cast<std::size_t>(sheets) / 4, std::time(nullptr));
  const auto add = [&](const std::string& name, const std::string& content) {
    if (!zip.start_entry(name) || !zip.write_entry(content)) std::abort();
  };
  std::string book = "<workbook><calcPr fullCalcOnLoad=\"1\"/><sheets>";
  std::string rels = "<Relationships>";
  for (int i = 1; i <= sheets; ++i) {
    book += fmt::format(R"(<sheet name="Sheet{0}" sheetId="{0}" r:id="rId{0}"/>)", i);
    // rId3, say, leads from the third sheet element to worksheets/sheet3.xml, a path relative to
    // xl/. These ids, those in the workbook and the entry names below must keep the same
    // numbering.
    rels += fmt::format(R"(<Relationship Id="rId{0}" Target="worksheets/sheet{0}.xml"/>)", i);
  }
  add("xl/workbook.xml", book + "</sheets></workbook>");
  add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  add("xl/styles.xml", kStyles);
  // One text serves every sheet, so the N and 2N workbooks differ only in their sheet count.
  const std::string sheet = worksheet(sheet_bytes, styled);
  for (int i = 1; i <= sheets; ++i) add(fmt::format("xl/worksheets/sheet{}.xml", i), sheet);
  auto bytes = zip.finish();
  if (!bytes) std::abort();
  std::ofstream(path, std::ios::binary) << *bytes;
}

// The field is passed with its colon, so the prefix match cannot stop at a longer name. atol then
// skips the blanks and stops at the unit: a value of "5120 kB" gives 5120. The result is -1 when
// no line matches.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// The rise of the peak resident memory while parsing, in bytes, measured in a child whose high-water mark
// starts at its resident size.
double peak_rise(const fs::path& book) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The mark does not drop when memory is freed, so the difference of the two readings is how
    // far parsing pushed it: 50000 kB, then 80000 kB, gives 30000 * 1024 = 30720000 bytes.
    const long before = status_kb("VmHWM:");
    auto parsed = parse_xlsx_extensions(book);
    const long after = status_kb("VmHWM:");
    const double rise = parsed ? double(after - before) * 1024 : -1;
    (void)!write(fds[1], &rise, sizeof rise);
    // _exit skips the exit handlers and the stdio flush, which would otherwise run on the child's
    // copy of the parent's state and could print buffered output twice.
    _exit(0);
  }
  // If the parent kept this end open, a child that died before writing would leave the read below
  // waiting forever; with it closed, read returns 0.
  close(fds[1]);
  double rise = -1;
  if (read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return rise;
}

void BM_ExtensionsScaleWithSheets(benchmark::State& state) {
  char pattern[] = "/tmp/tarvo-bench-xlsx-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  const fs::path dir = pattern;
  write_workbook(dir / "n.xlsx", kSheets, kSheetBytes, true);
  write_workbook(dir / "2n.xlsx", 2 * kSheets, kSheetBytes, true);
  write_workbook(dir / "large.xlsx", 1, kLargeSheetBytes, false);
  double ratio = 0, memory = 0;
  for (auto _ : state) {
    const auto [two, one] = tarvo::bench::interleaved_best(
        [&] {
          if (!parse_xlsx_extensions(dir / "2n.xlsx")) std::abort();
        },
        [&] {
          if (!parse_xlsx_extensions(dir / "n.xlsx")) std::abort();
        },
        5);
    // Linear passes give about 2.0, for example 80 ms over 40 ms, while quadratic work would pull
    // it towards 4. The aborts in both lambdas keep a failed parse from counting as a fast one.
    ratio = two / one;
    memory = peak_rise(dir / "large.xlsx") / double(kLargeSheetBytes);
    state.counters["n_ms"] = one * 1000;
    state.counters["2n_ms"] = two * 1000;
  }
  fs::remove_all(dir);
  std::printf("2N / N sheets = %.2f; peak memory rise / 30 MiB part = %.2f\n", ratio, memory);
  tarvo::bench::verdicts().at_least("2N / N sheets", ratio, kLowRatio);
  tarvo::bench::verdicts().at_most("2N / N sheets", ratio, kHighRatio);
  tarvo::bench::verdicts().at_most("peak memory rise / part size", memory, kMemoryBound);
}
BENCHMARK(BM_ExtensionsScaleWithSheets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
