// The worksheet passes of the extension parser on any bytes: each answers (warnings, counts, references or
// an error) and never crashes; references stay inside the bounds they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/xlsx/extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::documents::xlsx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FormulaDiagnostics diagnostics;
  read_calculation_properties(bytes, diagnostics);
  if (auto counts = count_formula_cells(bytes); counts && counts->second > counts->first) std::abort();
  (void)audit_conditional_formatting(bytes);
  (void)audit_styles(bytes);
  if (auto bars = read_data_bar_extensions(bytes))
    for (const auto& bar : *bars)
      if (bar.ranges.empty()) std::abort();
  (void)read_explicit_cells(bytes);
  const std::vector<AlignmentRecord> alignments(3, AlignmentRecord{"center", {}, {}, {}, {}, {}});
  if (auto refs = read_alignment_references(bytes, alignments))
    for (const auto& [column, record] : refs->columns)
      if (column > kLastSheetColumn) std::abort();
  (void)read_static_style_references(bytes, std::vector<CellStyle>(3));
  return 0;
}
