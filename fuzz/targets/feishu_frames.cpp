// The long connection's frames and what they carry: a pbbp2 frame on any bytes decodes or fails, and one that
// decodes survives its own encoding unchanged; the endpoint answers, a gzip payload (bounded) and a message's
// content as each message type reads it answer a value or an error and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connector/im/feishu/endpoint.h"
#include "connector/im/feishu/events.h"
#include "connector/im/feishu/pbbp2.h"
#include "connector/im/feishu/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::feishu;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto frame = decode_pbbp2_frame(bytes)) {
    auto again = decode_pbbp2_frame(encode_pbbp2_frame(*frame));
    if (!again || !(*again == *frame)) std::abort();
    (void)pbbp2_header_value(frame->headers, "type");
    (void)pbbp2_header_int(frame->headers, "sum");
  }
  (void)read_ws_data(bytes);
  (void)read_ws_client_config(bytes);
  (void)feishu_gunzip(bytes);
  // A message's content: the first byte picks the message type, the rest is its JSON.
  if (size >= 1) {
    static constexpr std::string_view kTypes[] = {"text", "post", "image", "file", "audio", "media",
                                                  "sticker", "interactive", "share_chat", "merge_forward"};
    const auto content = nlohmann::json::parse(bytes.substr(1), nullptr, false);
    if (!content.is_discarded()) {
      (void)feishu_message_content_to_text(kTypes[data[0] % std::size(kTypes)], content, "om_1");
      (void)feishu_post_text(content);
    }
  }
  return 0;
}
