/*
 * Reads a status out of an error text by finding a marker and parsing the decimal digits directly
 * behind it.
 */
#include "llm/provider_error_status.h"

namespace tarvo::llm {

namespace {

std::optional<std::uint16_t> digits_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  for (std::size_t pos = at + marker.size(); pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
       ++pos) {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    // Checked after each digit, so a long run of digits cannot wrap the 32-bit value.
    if (value > 65535) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> provider_error_status(std::string_view text) {
  // The second marker is also tried when the first is present but has no usable number.
  if (auto status = digits_after(text, "error (")) return status;
  return digits_after(text, "error(");
}

}  // namespace tarvo::llm
