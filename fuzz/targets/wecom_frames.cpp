// The intelligent bot's long-connection frames and the callbacks inside them: a frame on any bytes reads or
// fails, a frame that reads is written back to a frame that reads the same, and a callback parse answers one
// of its outcomes and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/im/wecom/frames.h"
#include "connector/im/wecom/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::wecom;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_ws_cmd(bytes);
  auto frame = read_ws_frame(bytes);
  if (!frame) return 0;
  auto again = read_ws_frame(write_ws_frame(*frame));
  if (!again || !(*again == *frame)) std::abort();
  (void)parse_wecom_callback("bot-1", *frame, 1767000000);
  return 0;
}
