// Strict base64 and hex on any bytes: what decodes encodes back to the same text's value, and every
// encoding decodes to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base64.h"
#include "storage/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = tarvo::base64_decode(text)) {
    auto again = tarvo::base64_decode(tarvo::base64_encode(std::span<const std::uint8_t>(*bytes)));
    if (!again || *again != *bytes) std::abort();
  }
  auto round = tarvo::base64_decode_text(tarvo::base64_encode(text));
  if (!round || *round != text) std::abort();
  (void)tarvo::base64_decode_text(text);
  if (auto raw = tarvo::storage::hex_decode(text)) {
    if (tarvo::storage::hex_decode(tarvo::storage::hex_encode(*raw)).value_or("?") != *raw) std::abort();
  }
  if (tarvo::storage::hex_decode(tarvo::storage::hex_encode(text)).value_or("?") != text) std::abort();
  return 0;
}
