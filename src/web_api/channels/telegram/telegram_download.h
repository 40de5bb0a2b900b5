#pragma once
// The files of inbound Telegram messages: getFile for the file path, the download (three attempts, the
// address checked against the Bot API host when the default base is used), and the store under
// tmp/telegram_downloads/<first 16 hex of the SHA-256>-<name> through a temporary file, fsync and rename.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/telegram/api.h"
#include "runtime/pending/chat_attachment_ref.h"

namespace tarvo::web_api {

inline constexpr int kDownloadAttempts = 3;
inline constexpr std::chrono::milliseconds kDownloadPause{500};

struct TelegramDownloadContext {
  std::filesystem::path folder;  // <data home>/tmp/telegram_downloads
  std::shared_ptr<connector::im::telegram::TelegramApi> api;
};

struct DownloadedTelegramFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string name;
  std::string digest;
  std::optional<std::string> mime;
};

struct TelegramDownloadError {
  enum class Kind { Api, Io, MissingFilePath } kind = Kind::Api;
  connector::im::telegram::TelegramApiError api;
  std::string io;
  // "api: <error>", "io: <cause>", "file_path missing in getFile response".
  std::string text() const;
};

// Control characters, "/" and "\" become "_"; at most 200 characters; blank gives "file.bin".
std::string sanitize_download_file_name(std::string_view name);
std::optional<std::string> download_mime_type(std::string_view name);
// "?file_id=" value: everything but ASCII letters, digits and "-._~" percent-encoded.
std::string percent_encode_unreserved(std::string_view text);

// The check of a download address on the public Bot API, the host before the scheme: none when it passes.
std::optional<connector::im::telegram::TelegramApiError> check_telegram_download_address(
    const std::string& url);

async::Task<connector::im::telegram::TelegramResult<connector::im::telegram::TgFile>> telegram_get_file(
    std::shared_ptr<connector::im::telegram::TelegramApi> api, std::string file_id);
Result<DownloadedTelegramFile> store_telegram_download(const std::filesystem::path& folder,
                                                       const std::string& bytes, std::string_view file_name,
                                                       const std::optional<std::string>& mime_hint);
async::Task<tl::expected<DownloadedTelegramFile, TelegramDownloadError>> fetch_telegram_file(
    TelegramDownloadContext context, std::string file_id, std::string file_name,
    std::optional<std::string> mime_hint);
// The attachment record of one inbound file, or none after a logged failure.
async::Task<std::optional<runtime::chat::ChatAttachmentRef>> download_telegram_attachment(
    TelegramDownloadContext context, std::string file_id, std::string file_name, bool is_image);

}  // namespace tarvo::web_api
