/*
 * Parses long-poll JSON text into message records; the rules for each member come from the
 * json_record() descriptions in the header.
 */
#include "connector/im/wechat/message_model.h"

#include "common/json_record.h"

namespace tarvo::connector::im::wechat {

Result<WeixinMessage> read_weixin_message(std::string_view text) {
  return from_json_text<WeixinMessage>(text);
}

Result<std::vector<WeixinMessage>> read_weixin_messages(std::string_view text) {
  return from_json_text<std::vector<WeixinMessage>>(text);
}

}  // namespace tarvo::connector::im::wechat
