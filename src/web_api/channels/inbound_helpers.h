#pragma once
// What every platform's inbound handling does the same way: list the chat for the front end, announce the
// message to it, and pick the extension a downloaded attachment is stored under.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "connector/im/shared/channel_hydrate.h"
#include "net/http_message.h"
#include "runtime/events/pending_item.h"

namespace tarvo::storage {
class AccountHandle;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::web_api {

struct WebApiState;

// The account a message arriving now is for: the signed-in one, taken once as it arrives and carried to its
// turn's end (none when nobody is signed in or the server keeps no accounts).
std::shared_ptr<const storage::AccountHandle> arriving_account(const WebApiState& state);
// The store the message's conversation is kept in: its account's, the one open now when that account signed in
// again since; none once it has left, so nothing of it is written in the next account's folder. Without an
// account (nobody signed in) or a store of its own: the data home's own store, as before.
std::shared_ptr<storage::file_store::FileStore> account_store(const WebApiState& state,
                                                              const storage::AccountHandle* account);

// The reply to a message without text none of whose attachments could be downloaded.
inline constexpr const char* kAttachmentsAllFailedReply = "附件下载全部失败，请重发。";

// A group chat's title: `group_title_prefix` + " " + the chat key's first 8 bytes (cut back to a character
// start).
std::string channel_group_title(std::string_view group_title_prefix, std::string_view chat_key);

// Adds the chat unless the list already holds the conversation (an existing entry is never changed). A
// group chat is titled by channel_group_title. A refused (poisoned) list is left as it is.
void upsert_channel_conversation(connector::im::shared::ChannelConversationList& list, runtime::events::ImPlatform platform,
                                 std::string_view conversation_id, bool is_private, std::string_view chat_key,
                                 std::string_view sender, std::string_view account,
                                 std::string_view group_title_prefix);

// "channel:message" with platform, sessionId, senderNick and textPreview (30 characters, then "...");
// nobody listening is not an error.
void emit_channel_message_event(const WebApiState& state, std::string_view platform_key,
                                std::string_view conversation_id, std::string_view sender,
                                std::string_view text);

// The lower-cased last extension of the final path component ("/" or "\"), or "bin" when there is none,
// it is not UTF-8, or it is blank.
std::string download_file_extension(std::string_view name);

// The downloads folder, made with its parents when missing ("create <dir>: <error>"). Blocking.
Status make_download_dir(const std::filesystem::path& dir);

// The Content-Type a platform declared for a downloaded file, when it is printable ASCII (tabs allowed).
std::optional<std::string> declared_content_type(const net::HttpResponse& response);

// A download's failure of the given kind and cause, for the error records that hold both.
template <class DownloadError>
tl::unexpected<DownloadError> download_failure(typename DownloadError::Kind kind, Error error) {
  DownloadError failure;
  failure.kind = kind;
  failure.error = std::move(error);
  return tl::unexpected<DownloadError>(std::move(failure));
}

// The body stored under its content address, <dir>/<SHA-256 hex>.<extension>, once: a file already there
// is kept, and the temporary file it is written through never outlives a failure. Blocking.
Result<std::filesystem::path> store_download_once(const std::filesystem::path& dir, const std::string& body,
                                                  const std::string& extension);

}  // namespace tarvo::web_api
