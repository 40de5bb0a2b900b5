#pragma once
// What the WhatsApp connector asks of the WhatsApp Web client: JIDs, sending, editing and reactions. The
// connector's sender and reply path speak only to this interface; the client behind it owns the protocol.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::connector::im::whatsapp {

// "user@server" (a device or agent part stays inside `user`).
struct Jid {
  std::string user;
  std::string server;
  std::string str() const { return user + "@" + server; }
  bool operator==(const Jid&) const = default;
};
// Fails with a display text for anything but one "@" between a non-empty user and server.
Result<Jid> parse_jid(std::string_view text);

struct WaMessageKey {
  std::string remote_jid;
  bool from_me = false;
  std::string id;
  std::optional<std::string> participant;  // groups only
  bool operator==(const WaMessageKey&) const = default;
};

namespace wa_message {
struct Text {
  std::string text;
  // The message's own id, chosen by the sender (none: the service picks one): a send whose answer was lost
  // can be looked up by it.
  std::optional<std::string> id;
  bool operator==(const Text&) const = default;
};
struct Reaction {
  WaMessageKey key;
  std::string text;
  std::int64_t sender_timestamp_ms = 0;
  bool operator==(const Reaction&) const = default;
};
}  // namespace wa_message
using WaOutgoingMessage = std::variant<wa_message::Text, wa_message::Reaction>;

// Awaited once every byte of a command but its last is with the connection (see net::WsLastByteGate).
using WaLastByteGate = std::function<async::Task<void>()>;

class WaClient {
 public:
  virtual ~WaClient() = default;
  // The new message's id.
  virtual async::Task<Result<std::string>> send_message(Jid to, WaOutgoingMessage message) = 0;
  // Replaces the content of an own message sent before; the edit's id.
  virtual async::Task<Result<std::string>> edit_message(Jid chat, std::string message_id,
                                                        WaOutgoingMessage content) = 0;
};

}  // namespace tarvo::connector::im::whatsapp
