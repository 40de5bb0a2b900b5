#pragma once
// The message records of the iLink long poll ("msgs" of "ilink/bot/getupdates"), read strictly: optional
// members take null as absent, defaulted ones refuse it, duplicate keys and fractional integers fail, and
// each record may also come as the array of its members in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::connector::im::wechat {

// MessageItem "type".
inline constexpr std::int64_t kItemText = 1;
inline constexpr std::int64_t kItemImage = 2;
inline constexpr std::int64_t kItemVoice = 3;
inline constexpr std::int64_t kItemFile = 4;
inline constexpr std::int64_t kItemVideo = 5;
// WeixinMessage "message_type": written by the bot (ours carry it; a received one is our echo).
inline constexpr std::int64_t kMessageTypeBot = 2;
// WeixinMessage "message_state": still being generated; every message we send is finished.
inline constexpr std::int64_t kMessageStateGenerating = 1;
inline constexpr std::int64_t kMessageStateFinished = 2;

struct CdnMedia {
  std::string aes_key;  // Base64
  std::string full_url;
  std::optional<std::string> encrypt_query_param;
  bool operator==(const CdnMedia&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CdnMedia", field("aes_key", &CdnMedia::aes_key).or_default(),
                         field("full_url", &CdnMedia::full_url).or_default(),
                         field("encrypt_query_param", &CdnMedia::encrypt_query_param))
        .accept_array();
  }
};

struct TextItem {
  std::string text;
  bool operator==(const TextItem&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TextItem", field("text", &TextItem::text).or_default()).accept_array();
  }
};

struct ImageItem {
  std::optional<std::string> aeskey;  // hexadecimal
  std::optional<CdnMedia> media;
  bool operator==(const ImageItem&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ImageItem", field("aeskey", &ImageItem::aeskey), field("media", &ImageItem::media))
        .accept_array();
  }
};

struct FileItem {
  std::optional<CdnMedia> media;
  std::optional<std::string> file_name;
  std::optional<std::string> len;  // decimal text, never a number
  std::optional<std::string> md5;
  bool operator==(const FileItem&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("FileItem", field("media", &FileItem::media),
                         field("file_name", &FileItem::file_name), field("len", &FileItem::len),
                         field("md5", &FileItem::md5))
        .accept_array();
  }
};

struct MessageItem {
  std::int64_t type = 0;
  std::optional<TextItem> text_item;
  std::optional<ImageItem> image_item;
  std::optional<FileItem> file_item;
  std::optional<bool> is_completed;  // false: the image or file is not there yet
  bool operator==(const MessageItem&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
               "MessageItem", field("type", &MessageItem::type).or_default(),
               field("text_item", &MessageItem::text_item), field("image_item", &MessageItem::image_item),
               field("file_item", &MessageItem::file_item), field("is_completed", &MessageItem::is_completed))
        .accept_array();
  }
};

struct WeixinMessage {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> message_id;
  std::optional<std::string> from_user_id;
  std::optional<std::string> to_user_id;
  std::optional<std::int64_t> create_time_ms;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> message_type;
  std::optional<std::int64_t> message_state;
  std::vector<MessageItem> item_list;
  std::optional<std::string> context_token;
  bool operator==(const WeixinMessage&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WeixinMessage", field("seq", &WeixinMessage::seq),
                         field("message_id", &WeixinMessage::message_id),
                         field("from_user_id", &WeixinMessage::from_user_id),
                         field("to_user_id", &WeixinMessage::to_user_id),
                         field("create_time_ms", &WeixinMessage::create_time_ms),
                         field("session_id", &WeixinMessage::session_id),
                         field("message_type", &WeixinMessage::message_type),
                         field("message_state", &WeixinMessage::message_state),
                         field("item_list", &WeixinMessage::item_list).or_default(),
                         field("context_token", &WeixinMessage::context_token))
        .accept_array();
  }
};

Result<WeixinMessage> read_weixin_message(std::string_view text);
// A JSON array of messages; one bad element fails the whole list.
Result<std::vector<WeixinMessage>> read_weixin_messages(std::string_view text);

}  // namespace tarvo::connector::im::wechat
