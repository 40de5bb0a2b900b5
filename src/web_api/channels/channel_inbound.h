#pragma once
// The inbound road of the WeChat and WeCom channels, one message at a time: the chat's conversation from
// the session router (created, labelled and saved the first time), where its replies go, its forwarding
// entry, the channel view's entry and "channel:message", the attachment downloads, the all-failed reply,
// the pending-answer check, and the turn queued in a task of its own. What differs per platform comes in
// the route record.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/session_router.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "web_api/channels/inbound_helpers.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct WebApiState;

struct DownloadedAttachments {
  std::vector<runtime::chat::ChatAttachmentRef> saved;
  std::vector<std::string> failed;  // file names
};

// One attachment as a platform's download stored it.
struct StoredAttachment {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::string> mime_type;
};
using FetchAttachment =
    std::function<async::Task<Result<StoredAttachment>>(std::string reference, std::string extension)>;
// The attachments one after another; each failure is logged ("[im/<tag>] attachment download failed
// message_id=... file_name=... error=...") and named.
async::Task<DownloadedAttachments> download_channel_attachments(
    std::string message_id, std::vector<connector::im::shared::ImInboundFile> files, std::string log_tag,
    FetchAttachment fetch);

struct ChannelInboundRoute {
  runtime::events::ImPlatform platform;
  std::string platform_key;  // "wechat", "wecom": the conversation's source and the event's platform
  std::string log_name;      // "WeChat", "WeCom"
  std::string group_word;    // "微信群", "企微群": the channel view's group titles
  // The label of a new conversation.
  std::function<std::string(const connector::im::shared::ImInboundMessage&)> new_label;
  // Records where the conversation's replies go.
  std::function<async::Task<void>(std::string conversation_id, connector::im::shared::ImInboundMessage message)>
      record_target;
  // The platform's name of the message its replies answer (none: they answer the chat).
  std::function<std::optional<std::string>(const connector::im::shared::ImInboundMessage&)> reply_to;
  // Downloads the message's attachments (only called when it has some).
  std::function<async::Task<DownloadedAttachments>(connector::im::shared::ImInboundMessage message)> download;
};

struct ChannelInboundContext {
  ChannelInboundRoute route;
  std::string account;  // the bot id: the middle of every session key
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<connector::im::shared::ImConnector> connector;
  async::Sender<HostEvent> forward;  // the channel's forwarding queue
};

// The router of the channel from `path` through the active store; the error is logged by the caller.
async::Task<Result<connector::im::shared::SessionsState>> load_channel_router(std::shared_ptr<WebApiState> state,
                                                                      std::filesystem::path path);

// The conversation of the chat: the router's (one deleted in the front end comes back under its id), or a
// new one labelled `new_label` from `source`, recorded in the router and saved (a failed save keeps the
// entry in memory; the next successful save writes it). Fails when no conversation store is active or the
// new conversation cannot be made or saved.
async::Task<Result<std::string>> resolve_channel_conversation(std::shared_ptr<WebApiState> state,
                                                              connector::im::shared::SessionsState& router,
                                                              connector::im::shared::ImInboundMessage message,
                                                              std::string account, std::string source,
                                                              std::string new_label);

// Handles one message to its end (its turn then runs on its own).
async::Task<void> handle_channel_message(ChannelInboundContext& context, connector::im::shared::SessionsState& router,
                                         connector::im::shared::ImInboundMessage message);

// The next message of the channel's stream; none once the stream ended.
using NextChannelMessage = std::function<async::Task<std::optional<connector::im::shared::ImInboundMessage>>()>;
// The channel's inbound loop: the router from `router_path` (a failure is logged under `log_target` as
// "[web-api] failed to load <log name> session router: …" and ends the loop), then every message handled
// to its end, one at a time, until the stream ends or `cancel` is cancelled.
async::Task<void> run_channel_inbound_loop(ChannelInboundContext context, std::filesystem::path router_path,
                                           CancelToken cancel, NextChannelMessage next,
                                           std::string log_target);

}  // namespace tarvo::web_api
