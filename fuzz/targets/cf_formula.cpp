// The conditional-format expression evaluator on any formula text over a small sheet: it answers true,
// false or unknown, and no nesting exhausts the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "documents/conditional_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::documents;
  const std::string_view formula(reinterpret_cast<const char*>(data), size);
  static const CfCell number{1.5, "1.5"};
  static const CfCell text{std::nullopt, "Text"};
  const CfCellLookup cells = [](std::uint32_t row, std::uint32_t column) -> const CfCell* {
    if (row == 1 && column == 1) return &number;
    if (row == 2) return &text;
    return nullptr;
  };
  (void)evaluate_cf_formula(formula, cells, 3, 4, 2, 2);
  (void)rule_text(std::string(formula), std::string(formula));
  (void)cell_is_holds(formula, 1, std::string(formula), std::string(formula));
  return 0;
}
