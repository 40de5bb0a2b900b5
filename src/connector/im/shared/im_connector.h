#pragma once
// The interface every IM platform's connector implements, with the records that travel through it: the
// error of every operation, the message handed over for delivery, the bundle `start` receives and the
// stream of inbound messages it gives back. A connector is shared: the channel glue keeps one handle per
// running platform and hands clones to whoever delivers a reply, so every operation takes it by shared
// reference and an implementation guards its own mutable state.
//
//   auto stream = co_await connector->start(std::move(context));   // the platform transport is open
//   while (auto message = co_await stream->next()) handle(*message);
//   co_await connector->send(target, outbound::Markdown{"done"});
//
// The platform is runtime::events::ImPlatform (the one platform identity of the system: its id text).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/channel_fwd.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "connector/im/shared/inbound_receipt.h"
#include "runtime/events/pending_item.h"

namespace tarvo::connector::im::shared {

// The name its descriptor gives ("DingTalk", "WeCom", ...).
const char* im_platform_display_name(runtime::events::ImPlatform platform);

// How a platform's bot is signed in to; the values are those the record has always carried.
enum class ImSignIn : std::uint8_t {
  AppCredentials = 0,  // an app's key and secret (DingTalk, Feishu)
  BotToken = 2,        // a bot's token or id and secret (WeCom, Telegram)
  AccountQrCode = 3,   // an account's QR-code login (WeChat, WhatsApp)
};

// What a connector reports about itself: constants of each implementation, in the record's order. Nothing
// decides by them; they say what the platform's chat can do.
struct ImConnectorCapabilities {
  // Replies stream into an AI card updated as the text grows.
  bool streams_into_cards = false;
  // Replies stream by editing a sent message in place (a draft, a placeholder).
  bool streams_by_editing = false;
  // Replies are shown formatted from their Markdown.
  bool formats_markdown = false;
  // Messages to the bot may carry files and images.
  bool receives_files = false;
  // The bot answers in group chats, not only one to one.
  bool group_chats = false;
  // People chat with the bot one to one.
  bool private_chats = false;
  // Replies may carry files (no connector sends one yet).
  bool sends_files = false;
  ImSignIn sign_in = ImSignIn::AppCredentials;
  bool operator==(const ImConnectorCapabilities&) const = default;
};
// The constant record of each platform's connector.
ImConnectorCapabilities im_connector_capabilities(runtime::events::ImPlatform platform);

// The error of every connector operation.
struct ConnectorError {
  enum class Kind { Transient, AuthExpired, Fatal, ShutdownRequested, NotSupported };
  Kind kind = Kind::Fatal;
  std::string text;  // empty for ShutdownRequested; the operation's name for NotSupported
  // The message did not go, but the connector's own failure notice reached the chat in its place: the
  // sender has been told.
  bool chat_told = false;
  // The platform refuses this chat for good (the bot was blocked, or removed from the group): nothing sent
  // to it arrives, a notice no more than the answer, so nobody waits for one.
  bool chat_refuses = false;
  // What the platform may show of a send that failed, where the connector knows: `Refused`, the platform's
  // answer said no or the request never left (nothing shows: safe to send again); `MayHaveTaken`, the
  // request may have reached the platform before the connection failed or timed out (sent again, it may show
  // twice). `Unsaid`: the connector does not tell, and the caller reads the kind alone.
  enum class Outcome : std::uint8_t { Unsaid, Refused, MayHaveTaken };
  Outcome outcome = Outcome::Unsaid;
  // The platform's answer refused this message itself (malformed, its target gone), whatever the kind says:
  // sent again it is refused again, so nothing waits for the platform to take it.
  bool message_refused = false;

  static ConnectorError transient(std::string text) { return {Kind::Transient, std::move(text)}; }
  static ConnectorError auth_expired(std::string text) { return {Kind::AuthExpired, std::move(text)}; }
  static ConnectorError fatal(std::string text) { return {Kind::Fatal, std::move(text)}; }
  static ConnectorError shutdown_requested() { return {Kind::ShutdownRequested, {}}; }
  static ConnectorError not_supported(std::string operation) {
    return {Kind::NotSupported, std::move(operation)};
  }

  // "transient error: x", "auth expired / kicked: x", "fatal: x", "shutdown requested", "not supported: x".
  std::string display() const;
  // The kind's name, then for the kinds with a text that text quoted and escaped in parentheses.
  std::string debug() const;
  bool operator==(const ConnectorError&) const = default;
};

template <class T>
using ConnectorResult = tl::expected<T, ConnectorError>;

namespace outbound {
// `send_key`: on a platform whose sends take one (Feishu's uuid), a key under which a repeat of the same send
// shows once: a start that cannot tell whether the first reached the chat sends it again under that key.
// Empty: none; a platform that takes none ignores it.
struct Text {
  std::string text;
  std::string send_key{};
  bool operator==(const Text&) const = default;
};
struct Markdown {
  std::string text;
  std::string send_key{};
  bool operator==(const Markdown&) const = default;
};
// One step of a streamed reply; `finished` on the last.
struct AiCardChunk {
  std::string text;
  bool finished = false;
  bool operator==(const AiCardChunk&) const = default;
};
// The turn failed: a streaming connector closes its reply as failed, the others send a short notice (under
// `send_key` where the platform takes one, as for a text).
struct AiCardFail {
  std::string send_key{};
  bool operator==(const AiCardFail&) const = default;
};
}  // namespace outbound
using OutboundMessage =
    std::variant<outbound::Text, outbound::Markdown, outbound::AiCardChunk, outbound::AiCardFail>;

// One attachment of an inbound message, still to be downloaded.
struct ImInboundFile {
  std::string reference;  // the platform's reference to fetch it with
  std::string file_name;
  bool is_file = false;  // the platform marked it as a file rather than an image
  bool operator==(const ImInboundFile&) const = default;
};

// One inbound message as a connector hands it on (one record for all platforms).
struct ImInboundMessage {
  std::optional<std::int64_t> time_ms;
  std::string message_id;
  std::string chat_id;
  std::string sender_id;
  std::string sender_name;
  std::string text;
  std::string account;
  std::string reply_key;
  std::vector<ImInboundFile> files;
  std::optional<std::string> extra1;
  std::optional<std::string> extra2;
  std::optional<std::string> extra3;
  bool one_to_one = false;
  // Confirmed by the inbound road once the message is durable; the transport acknowledges after it.
  InboundReceipt receipt;
  bool operator==(const ImInboundMessage&) const = default;
};

// The stream `start` gives back, fed by the connector's transport tasks; it ends once every sending side
// is gone (the transport tasks have ended).
class ImInboundStream {
 public:
  explicit ImInboundStream(async::Receiver<ImInboundMessage> receiver);
  ImInboundStream(ImInboundStream&&) noexcept;
  ImInboundStream& operator=(ImInboundStream&&) noexcept;
  ~ImInboundStream();
  async::Task<std::optional<ImInboundMessage>> next();

 private:
  // Behind a pointer, so that the connectors' headers need no channel machinery.
  std::unique_ptr<async::Receiver<ImInboundMessage>> receiver_;
};
// A fresh channel: the sender for the transport tasks, the stream for the inbound loop.
std::pair<async::Sender<ImInboundMessage>, ImInboundStream> make_inbound_stream();

// What `start` receives, five handles in this order. Only the cancellation token has one meaning for all:
// the connector hands clones of it to the tasks it spawns, and they end when it is cancelled.
struct ConnectorStartContext {
  std::shared_ptr<void> glue;                              // supplied by the platform's channel glue
  std::shared_ptr<void> services;                          // a service handle of the web API state
  CancelToken cancel;                                      // the channel's token
  std::optional<std::shared_ptr<void>> optional_services;  // present when the state holds one
  std::optional<std::shared_ptr<void>> extra;              // no start site passes one today
};

// What a registration shows the user, and where it stands (their wire forms belong to the routes).
struct RegistrationStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
  std::string source;
  bool operator==(const RegistrationStart&) const = default;
};
struct RegistrationStatus {
  std::string state;  // "waiting", "success", "fail", "expired", "unknown"
  std::optional<std::string> fail_reason;
  bool operator==(const RegistrationStatus&) const = default;
};

class ImConnector : public std::enable_shared_from_this<ImConnector> {
 public:
  virtual ~ImConnector() = default;
  virtual runtime::events::ImPlatform platform() const = 0;
  virtual ImConnectorCapabilities capabilities() const { return im_connector_capabilities(platform()); }
  // Opens the transport, spawns its tasks and gives back the inbound stream. Called once per connector.
  virtual async::Task<ConnectorResult<ImInboundStream>> start(ConnectorStartContext context) = 0;
  // Delivers one message to the chat the target names; may run from several tasks at once.
  virtual async::Task<ConnectorResult<void>> send(runtime::events::ImReplyTarget target,
                                                  OutboundMessage message) = 0;
  // What goes on record once the platform has answered that it took a message (or that the chat is told or
  // refuses it for good): until then the message's record stays in flight, and a stop before the answer was
  // read leaves it to be sent again, or told, at the next start. A message told twice is better than one
  // told nowhere: a platform may refuse (a 429, a busy errcode) after it read the request's last byte.
  using SendCommit = std::function<async::Task<void>()>;
  // Delivers as send does, then runs `commit` when the answer was read and says so.
  async::Task<ConnectorResult<void>> send_with_commit(runtime::events::ImReplyTarget target,
                                                      OutboundMessage message, SendCommit commit);
  // Default: done at once, also when called again.
  virtual async::Task<ConnectorResult<void>> stop();
  // Defaults: NotSupported "begin_registration" / "poll_registration".
  virtual async::Task<ConnectorResult<RegistrationStart>> begin_registration();
  virtual async::Task<ConnectorResult<RegistrationStatus>> poll_registration(std::string device_code);
};

}  // namespace tarvo::connector::im::shared
