#pragma once
// The callback parser: decides whether a frame the session handed on is a chat message this system
// handles and turns it into the inbound record. Pure apart from one warning for media without a key.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "connector/im/shared/im_connector.h"
#include "connector/im/wecom/frames.h"

namespace tarvo::connector::im::wecom {

// The shared inbound record: `account` holds the bot id, `reply_key` the chat replies go to.
using WecomInboundMessage = shared::ImInboundMessage;
// reference "wecom://" + url + "@" + aeskey; the downloader splits at the last "@".
using WecomAttachmentRef = shared::ImInboundFile;

namespace parse_outcome {
struct Message {
  WecomInboundMessage message;
};
struct Ignored {};
struct NotMessage {};
}  // namespace parse_outcome
using WecomParseOutcome =
    std::variant<parse_outcome::Message, parse_outcome::Ignored, parse_outcome::NotMessage>;

// `now_unix_seconds` names attachments that came without a file name.
WecomParseOutcome parse_wecom_callback(const std::string& bot_id, const WsFrame& frame,
                                       std::int64_t now_unix_seconds);
WecomParseOutcome parse_wecom_callback(const std::string& bot_id, const WsFrame& frame);

// The given name, else "<msgid>-<unix seconds>.jpg" for images and ".bin" for everything else.
std::string wecom_default_file_name(const std::optional<std::string>& file_name,
                                    const std::string& message_id, const std::string& message_kind,
                                    std::int64_t now_unix_seconds);

}  // namespace tarvo::connector::im::wecom
