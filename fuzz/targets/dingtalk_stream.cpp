// The stream mode's wire: the connection answer, each frame, and the bot message a callback frame carries,
// on any bytes, answer a value, an error or Ignore and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/im/dingtalk/bot_message.h"
#include "connector/im/dingtalk/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::dingtalk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)read_stream_open_response(bytes);
  if (auto frame = read_stream_frame(bytes)) (void)write_stream_ack(*frame);
  (void)parse_dingtalk_bot_message("robot-code", bytes);
  return 0;
}
