#pragma once
// A user message queued while its session is busy, with its attachments, where it came from and where its
// answer goes. One record type with one JSON form, used by pending.json, the pending-items route and the
// pending-queue UI events alike.
//
// Reading: unknown keys are ignored; a key given twice, a missing required key or a wrong type makes the
// object invalid; null is accepted only by the optional texts, the metadata and the four nullable fields of
// an IM origin. Variant names ("app", "im-telegram", "dontAsk", "wecom") are matched exactly. TurnOrigin and
// OutputBinding are written externally tagged: a bare string for the variants without fields, {"im":{...}}
// for the IM variant (whose keys are snake_case); the bare string "im" and a bare field object are invalid.
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "runtime/events/im_platform.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::events {

// The channel that produced a queued message: "app", or "im-<platform id>" for a message from an IM chat of a
// registered platform (im_platform.h).
class PendingSource {
 public:
  constexpr PendingSource() = default;
  static constexpr PendingSource im(ImPlatform platform) { return PendingSource(platform); }
  // The IM platform; none for the app.
  constexpr std::optional<ImPlatform> platform() const {
    return im_ ? std::optional<ImPlatform>(platform_) : std::nullopt;
  }
  friend constexpr bool operator==(const PendingSource& a, const PendingSource& b) {
    return a.im_ == b.im_ && (!a.im_ || a.platform_ == b.platform_);
  }

  static const PendingSource App;

 private:
  constexpr explicit PendingSource(ImPlatform platform) : platform_(platform), im_(true) {}
  ImPlatform platform_;
  bool im_ = false;
};

inline constexpr PendingSource PendingSource::App{};

// The reasoning mode a queued message asks for.
enum class ReasoningMode { Auto, Deep };
inline auto json_enum(ReasoningMode) {
  return tarvo::enum_names<ReasoningMode>({{ReasoningMode::Auto, "auto"}, {ReasoningMode::Deep, "deep"}});
}

struct PendingAttachment {
  std::string id;
  std::string file_path;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> compression_state;
  // The sent attachment's kind when it is not a plain "file" (an image stays an image in the turn and its
  // stored message); none reads as "file".
  std::optional<std::string> kind = std::nullopt;
  // The name the user gave the file, where the file sent is a copy under another name (a prepared picture);
  // none reads as the path's last component.
  std::optional<std::string> file_name = std::nullopt;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PendingAttachment", field("id", &PendingAttachment::id),
                         field("filePath", &PendingAttachment::file_path),
                         field("mime", &PendingAttachment::mime).skip_if_none(),
                         field("sizeBytes", &PendingAttachment::size_bytes).skip_if_none(),
                         field("compressionState", &PendingAttachment::compression_state).skip_if_none(),
                         field("kind", &PendingAttachment::kind).skip_if_none(),
                         field("fileName", &PendingAttachment::file_name).skip_if_none());
  }
  bool operator==(const PendingAttachment&) const = default;
};

namespace turn_origin {
struct App {
  bool operator==(const App&) const = default;
};
struct RemoteWeb {
  bool operator==(const RemoteWeb&) const = default;
};
// Received from an IM chat. The four optional fields are always written, as null when none.
struct Im {
  ImPlatform platform;
  std::string external_conversation_key;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_label;
  std::optional<std::string> account_id;
  std::optional<std::string> thread_id;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Im", field("platform", &Im::platform),
                         field("external_conversation_key", &Im::external_conversation_key),
                         field("sender_id", &Im::sender_id), field("sender_label", &Im::sender_label),
                         field("account_id", &Im::account_id), field("thread_id", &Im::thread_id));
  }
  bool operator==(const Im&) const = default;
};
}  // namespace turn_origin

// Where a queued message came from: "app", "remoteWeb" or {"im":{...}}.
using TurnOrigin = std::variant<turn_origin::App, turn_origin::RemoteWeb, turn_origin::Im>;

// The chat an IM answer goes back to.
struct ImReplyTarget {
  ImReplyTarget() = default;
  ImReplyTarget(std::string session, std::string conversation_key,
                std::optional<std::string> reply_to = std::nullopt)
      : session_id(std::move(session)),
        external_conversation_key(std::move(conversation_key)),
        reply_to_message_id(std::move(reply_to)) {}

  std::string session_id;
  std::string external_conversation_key;
  // The platform's id of the message this target answers, on a platform whose replies quote: a notice about
  // that message (busy, interrupted, failed) quotes it, whatever the chat sent since.
  std::optional<std::string> reply_to_message_id;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ImReplyTarget", field("sessionId", &ImReplyTarget::session_id),
                         field("externalConversationKey", &ImReplyTarget::external_conversation_key),
                         field("replyToMessageId", &ImReplyTarget::reply_to_message_id).skip_if_none());
  }
  bool operator==(const ImReplyTarget&) const = default;
};

namespace output_binding {
struct AppOnly {
  bool operator==(const AppOnly&) const = default;
};
struct Im {
  ImPlatform platform;
  ImReplyTarget target;
  bool allow_streaming_reply = false;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Im", field("platform", &Im::platform), field("target", &Im::target),
                         field("allow_streaming_reply", &Im::allow_streaming_reply));
  }
  bool operator==(const Im&) const = default;
};
}  // namespace output_binding

// Where the answer of a queued message is delivered: "appOnly" or {"im":{...}}.
using OutputBinding = std::variant<output_binding::AppOnly, output_binding::Im>;

}  // namespace tarvo::runtime::events

namespace tarvo {

template <>
struct JsonCodec<runtime::events::TurnOrigin> {
  static bool decode(const nlohmann::json& j, runtime::events::TurnOrigin& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::events::TurnOrigin& value);
};

template <>
struct JsonCodec<runtime::events::OutputBinding> {
  static bool decode(const nlohmann::json& j, runtime::events::OutputBinding& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::events::OutputBinding& value);
};

}  // namespace tarvo

namespace tarvo::runtime::events {

struct PendingItem {
  std::string id;
  PendingSource source = PendingSource::App;
  std::string text;
  std::optional<std::string> sender_nick;
  std::vector<PendingAttachment> attachments;
  std::optional<ReasoningMode> reasoning_mode;
  run::PermissionMode permission_mode = run::PermissionMode::Default;
  std::optional<std::string> agent_name;
  std::optional<std::string> client_message_id;
  std::optional<nlohmann::json> message_metadata;
  std::string received_at;
  TurnOrigin origin = turn_origin::App{};
  OutputBinding output_binding = output_binding::AppOnly{};
  // The digital employee the turn runs as (a schedule's organizer), kept on file so a queued firing still
  // gets its agenda tools; none for a user's message.
  std::optional<std::string> employee_id = std::nullopt;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
        "PendingItem", field("id", &PendingItem::id), field("source", &PendingItem::source).or_default(),
        field("text", &PendingItem::text), field("senderNick", &PendingItem::sender_nick).skip_if_none(),
        field("attachments", &PendingItem::attachments).or_default(),
        field("reasoningMode", &PendingItem::reasoning_mode).skip_if_none(),
        field("permissionMode", &PendingItem::permission_mode).or_default(),
        field("agentName", &PendingItem::agent_name).skip_if_none(),
        field("clientMessageId", &PendingItem::client_message_id).skip_if_none(),
        field("messageMetadata", &PendingItem::message_metadata).skip_if_none(),
        field("receivedAt", &PendingItem::received_at), field("origin", &PendingItem::origin).or_default(),
        field("outputBinding", &PendingItem::output_binding).or_default(),
        field("employeeId", &PendingItem::employee_id).skip_if_none());
  }
  bool operator==(const PendingItem&) const = default;
};

// The text of an internal resume marker: never a user message, dropped when items are taken for dispatch.
inline constexpr const char* kResumeFromTaskNotification = "__resume_from_task_notification__";
bool is_resume_marker(const PendingItem& item);

// The item as a JSON value with sorted keys: the form of the pending-items route and the UI payloads.
nlohmann::json serialize_PendingItem(const PendingItem& item);
nlohmann::json serialize_PendingItems(const std::vector<PendingItem>& items);
inline nlohmann::json serialize_pending_item(const PendingItem& item) { return serialize_PendingItem(item); }
inline nlohmann::json serialize_pending_items(const std::vector<PendingItem>& items) {
  return serialize_PendingItems(items);
}

// One item read from a JSON value; errors as the record reader gives them.
Result<PendingItem> read_pending_item(const nlohmann::json& value);

}  // namespace tarvo::runtime::events

namespace tarvo {

// "app", or "im-" and a registered platform's id; anything else reads as an unknown name.
template <>
struct JsonCodec<runtime::events::PendingSource> {
  static bool decode(const nlohmann::json& value, runtime::events::PendingSource& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::events::PendingSource& value);
};

}  // namespace tarvo
