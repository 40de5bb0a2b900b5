// The UTF-8 helpers on any bytes: validity, the lossy repair, trimming, case mapping and scalar walking agree
// with each other and never read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/unicode.h"

namespace u = tarvo::unicode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = u::is_valid_utf8(text);
  if (valid != !u::first_invalid_utf8(text).has_value()) std::abort();
  const std::string repaired = u::to_valid_utf8_lossy(text);
  if (!u::is_valid_utf8(repaired)) std::abort();
  if (valid && repaired != text) std::abort();
  const auto trimmed = u::trim(repaired);
  if (trimmed.size() > repaired.size()) std::abort();
  if (valid) {
    if (!u::is_valid_utf8(u::to_lower(text)) || !u::is_valid_utf8(u::to_upper(text))) std::abort();
    std::size_t pos = 0, count = 0;
    while (pos < text.size()) {
      (void)u::next_scalar(text, pos);
      ++count;
    }
    if (count != u::scalar_count(text)) std::abort();
  }
  return 0;
}
