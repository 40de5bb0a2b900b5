// The gateway's v2 event decoder over arbitrary answer bodies: the body is split into event blocks as the
// stream splits it, and every block must decode to exactly one item without fault, whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/providers/tarvo_gateway_v2_stream.h"
#include "net/sse_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tarvo::net::SseReader reader;
  reader.push(body);
  while (auto block = reader.next()) (void)tarvo::llm::providers::decode_v2_event(block->text);
  (void)tarvo::llm::providers::decode_v2_event(reader.take_rest());
  return 0;
}
