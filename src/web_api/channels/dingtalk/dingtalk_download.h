#pragma once
// The download of the pictures and files of a DingTalk bot message: the open API turns the message's
// download code into an address, the file is fetched from there (a few tries) and stored once under the
// SHA-256 of its bytes in the channel's download folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/im_connector.h"
#include "net/http_client.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "web_api/channels/channel_download.h"

namespace tarvo::web_api {

// Shared by every download of one channel run; never changed.
struct DingtalkDownloadContext {
  std::string app_key;
  std::string app_secret;
  std::filesystem::path downloads_dir;  // <data home>/tmp/dingtalk_downloads
  std::string api_base;                 // without a trailing slash
  net::HttpClient client;               // 60 s for a whole exchange
  connector::im::dingtalk::TokenOverrideSlot token =
      std::make_shared<connector::im::dingtalk::TokenOverride>();
  async::Clock* clock = &async::system_clock();
  std::chrono::milliseconds retry_pause{500};
};
std::shared_ptr<DingtalkDownloadContext> make_dingtalk_download_context(std::string app_key,
                                                                        std::string app_secret,
                                                                        std::filesystem::path downloads_dir,
                                                                        std::string api_base);

struct DingtalkDownloadError {
  enum class Kind { Token, GetUrl, Network, Io };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // GetUrl only
  std::string body;          // GetUrl only
  Error error;               // Token, Network, Io
  // "token: …", "get url: status=… body=…", "network: …", "io: …"
  std::string display() const;
};

struct DingtalkDownloadedFile {
  std::filesystem::path path;
  std::string safe_name;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
};

async::Task<tl::expected<DingtalkDownloadedFile, DingtalkDownloadError>> download_dingtalk_attachment(
    std::shared_ptr<DingtalkDownloadContext> context, std::string download_code, std::string file_name,
    std::string robot_code);

using DingtalkDownloadOutcome = ChannelDownloadOutcome;

// One after another; a failure is logged and named in `failed`.
async::Task<DingtalkDownloadOutcome> download_dingtalk_attachments(
    std::shared_ptr<DingtalkDownloadContext> context, std::string message_id, std::string robot_code,
    std::vector<connector::im::shared::ImInboundFile> attachments);

}  // namespace tarvo::web_api
