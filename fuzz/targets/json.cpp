// The strict JSON reader on any bytes: it answers a value or an error, and what it accepts is written back
// and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tarvo::parse_json(text);
  if (value) {
    auto again = tarvo::parse_json(value->dump());
    if (!again || *again != *value) std::abort();
  }
  (void)tarvo::parse_json_ordered(text);
  return 0;
}
