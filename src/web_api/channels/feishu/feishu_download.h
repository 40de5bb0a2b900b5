#pragma once
// The download of the images and files of a Feishu message before it becomes a turn: each resource is
// fetched with the app's tenant token (retrying what the platform may answer next time), stored once under
// the SHA-256 of its bytes in the download folder, and described as an attachment of the turn.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "net/http_client.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "web_api/channels/channel_download.h"

namespace tarvo::web_api {

using FeishuTokenSource = std::function<async::Task<Result<std::string>>()>;

struct FeishuResourceDownloader {
  std::filesystem::path download_dir;  // <data home>/tmp/feishu_downloads
  std::string api_base;                // without a trailing slash
  net::HttpClient client;              // 60 s timeout
  FeishuTokenSource token;
  async::Clock* clock = &async::system_clock();
  std::chrono::milliseconds retry_pause{500};
};

// An HTTP client for the downloads: 60 seconds for a whole exchange.
net::HttpClient feishu_download_client();

struct FeishuDownloadError {
  enum class Kind { Token, Status, Transport, Io };
  Kind kind = Kind::Transport;
  std::uint16_t status = 0;  // Status only
  std::string body;          // Status only
  Error error;               // Token, Transport, Io

  bool retried() const;
  std::string display() const;  // with the causes
};

struct FeishuSavedResource {
  std::filesystem::path path;
  std::optional<std::string> content_type;
};

// The last path component of `name` ("/" and "\" both separate), trimmed, when it is a safe single file
// name; "attachment.bin" otherwise.
std::string feishu_download_file_name(std::string_view name);

async::Task<tl::expected<FeishuSavedResource, FeishuDownloadError>> download_feishu_resource(
    std::shared_ptr<FeishuResourceDownloader> downloader, std::string message_id,
    connector::im::shared::ImInboundFile attachment);

using FeishuDownloadOutcome = ChannelDownloadOutcome;

// One after another, each on its own: a failure is logged and named in `failed`.
async::Task<FeishuDownloadOutcome> download_feishu_attachments(
    std::shared_ptr<FeishuResourceDownloader> downloader, std::string message_id,
    std::vector<connector::im::shared::ImInboundFile> attachments);

}  // namespace tarvo::web_api
