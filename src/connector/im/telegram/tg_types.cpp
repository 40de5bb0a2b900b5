#include "connector/im/telegram/tg_types.h"

#include "common/json_record.h"

namespace tarvo::connector::im::telegram {

Result<std::optional<std::vector<TgUpdate>>> deserialize_TgUpdate_list(std::string_view json_text) {
  return tarvo::from_json_text<std::optional<std::vector<TgUpdate>>>(json_text);
}

Result<std::optional<TgMessage>> deserialize_optional_TgMessage(std::string_view json_text) {
  return tarvo::from_json_text<std::optional<TgMessage>>(json_text);
}

Result<std::optional<TgFile>> deserialize_TgFile(std::string_view json_text) {
  return tarvo::from_json_text<std::optional<TgFile>>(json_text);
}

}  // namespace tarvo::connector::im::telegram
