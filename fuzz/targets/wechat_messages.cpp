// The personal-account bot's wire: the update poll's answer, its messages, the media references and AES keys
// they carry, on any bytes, answer a value or an error and never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/im/wechat/media.h"
#include "connector/im/wechat/message_model.h"
#include "connector/im/wechat/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::wechat;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)read_get_updates_resp(bytes);
  (void)read_weixin_messages(bytes);
  (void)read_weixin_message(bytes);
  (void)parse_wechat_download_reference(bytes);
  (void)decode_wechat_aes_key(bytes);
  return 0;
}
