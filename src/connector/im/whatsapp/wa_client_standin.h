#pragma once
// The stand-in WhatsApp client: it links the channel to a WhatsApp bridge service over a TLS WebSocket
// (through the system proxy when one is set), one JSON command or event per binary message. It pairs by the QR
// codes the service sends, keeps the device identity, the paired account and its push name in a SQLite
// session store, turns the service's message frames into inbound messages, sends messages and reactions
// through it, downloads their media, and reconnects with back-off (1, 2, 4 ... 60 s) when the link drops.
// It does not itself speak the WhatsApp multi-device protocol; a peer that does not answer in its framing
// gets the PairError "protocol not supported by this build".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/async/clock.h"
#include "common/async/oneshot.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/result.h"
#include "connector/im/whatsapp/proxy_http_client.h"
#include "connector/im/whatsapp/proxy_transport.h"
#include "connector/im/whatsapp/wa_client.h"

namespace tarvo::connector::im::whatsapp {

inline constexpr const char* kProtocolNotSupportedText = "protocol not supported by this build";
inline constexpr std::chrono::seconds kStandinHandshakeLimit{15};

// The session store: device identity, paired JID and push name, in SQLite.
class WaStore {
 public:
  ~WaStore();
  WaStore(const WaStore&) = delete;
  WaStore& operator=(const WaStore&) = delete;
  std::string device_id() const;
  std::optional<std::string> paired_jid() const;
  std::string push_name() const;
  Status save_pairing(const std::string& jid, const std::string& push_name);
  Status clear_pairing();

  struct Impl;
  explicit WaStore(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
};
Result<std::shared_ptr<WaStore>> open_sqlite_store(const std::string& path_utf8);

struct WaMessageInfo {
  std::string id;
  std::int64_t timestamp = 0;  // seconds since the epoch
  bool is_from_me = false;
  bool is_group = false;
  std::string chat;
  std::string sender;
  std::optional<std::string> sender_alt;
  std::string push_name;
};
// One inbound message: kind "text", "extendedText", "image", "document", "video", "voice", "sticker",
// "location", "contact", "contacts"; the service's fields as sent (caption, url, mimetype, fileName,
// quote...).
struct WaInboundMessage {
  std::string kind;
  std::string text;
  std::optional<std::string> caption;
  std::optional<std::string> url;
  std::optional<std::string> mimetype;
  std::optional<std::string> file_name;
  // The quoted message, as the quote's own kind, text, caption and file name (no kind: a text).
  std::optional<std::string> quoted_id;
  std::optional<std::string> quoted_kind;
  std::optional<std::string> quoted_text;
  std::optional<std::string> quoted_caption;
  std::optional<std::string> quoted_file_name;
};

namespace wa_event {
struct PairingQrCode {
  std::string code;
  std::chrono::seconds timeout{0};
};
struct PairSuccess {
  std::string jid;
  std::string push_name;
};
struct PairError {
  std::string error;
};
struct Connected {};
struct Message {
  WaInboundMessage msg;
  WaMessageInfo info;
};
struct LoggedOut {
  bool on_connect = false;
  std::string reason;  // a reason name, or "Unknown(code)"
};
struct StreamReplaced {};
}  // namespace wa_event
using WaEvent =
    std::variant<wa_event::PairingQrCode, wa_event::PairSuccess, wa_event::PairError, wa_event::Connected,
                 wa_event::Message, wa_event::LoggedOut, wa_event::StreamReplaced>;

// A service frame of type "message" read as its event, as the client reads it; none for any other frame.
std::optional<wa_event::Message> read_wa_message_frame(std::string_view bytes);
using WaEventHandler = std::function<void(WaEvent)>;

// The reconnect delay after the n-th failed attempt in a row (0-based): 1, 2, 4 ... 60 seconds.
std::chrono::seconds standin_backoff(std::size_t attempt);

class StandinWaClient final : public WaClient, public std::enable_shared_from_this<StandinWaClient> {
 public:
  class Builder {
   public:
    Builder& store(std::shared_ptr<WaStore> s);
    Builder& transport_factory(std::shared_ptr<WaTransportFactory> f);
    Builder& http_client(std::shared_ptr<WaHttpClient> h);
    Builder& event_handler(WaEventHandler e);
    Builder& clock(async::Clock& c);
    Result<std::shared_ptr<StandinWaClient>> build();

   private:
    std::shared_ptr<WaStore> store_;
    std::shared_ptr<WaTransportFactory> factory_;
    std::shared_ptr<WaHttpClient> http_;
    WaEventHandler handler_;
    async::Clock* clock_ = nullptr;
  };
  static Builder builder() { return {}; }

  // Spawns the session task: connect, pair or log in, and reconnect with back-off; abort the handle to end.
  async::TaskHandle run(async::Executor executor);

  async::Task<Result<std::string>> send_message(Jid to, WaOutgoingMessage message) override;
  async::Task<Result<std::string>> edit_message(Jid chat, std::string message_id,
                                                WaOutgoingMessage content) override;
  // The bytes of an image or document message.
  async::Task<Result<std::string>> download(WaInboundMessage message);

  struct Private;
  explicit StandinWaClient(std::shared_ptr<Private> p) : p_(std::move(p)) {}

 private:
  std::shared_ptr<Private> p_;
};

// Builders of outgoing content.
WaOutgoingMessage text_message(std::string text);
WaOutgoingMessage reaction_message(WaMessageKey key, std::string emoji, std::int64_t sender_timestamp_ms);

}  // namespace tarvo::connector::im::whatsapp
