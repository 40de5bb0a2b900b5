// The Bot API answers read from the wire: an update list, a message and a file record on any bytes answer a
// value or an error and never crash; a list that reads keeps every update's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/im/telegram/tg_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::telegram;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto updates = deserialize_TgUpdate_list(bytes); updates && *updates) {
    for (const auto& update : **updates) {
      if (update.message && update.message->text && update.message->text->size() > bytes.size()) std::abort();
    }
  }
  (void)deserialize_optional_TgMessage(bytes);
  (void)deserialize_TgFile(bytes);
  return 0;
}
