// The SSE reader under random chunkings: the first byte picks the chunk sizes; the blocks handed out must be
// the same as for the body pushed in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/sse_reader.h"

namespace {
std::vector<std::string> blocks(std::string_view body, std::size_t seed) {
  tarvo::net::SseReader reader;
  std::vector<std::string> out;
  std::size_t at = 0, step = 0;
  while (at < body.size()) {
    const std::size_t n = seed == 0 ? body.size() : 1 + (seed * 31 + step++ * 17) % 13;
    reader.push(body.substr(at, n));
    at += std::min(n, body.size() - at);
    while (auto block = reader.next()) {
      (void)block->event();
      out.push_back(block->text);
    }
  }
  out.push_back("rest:" + reader.take_rest());
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (blocks(body, 0) != blocks(body, data[0] + 1u)) std::abort();
  return 0;
}
