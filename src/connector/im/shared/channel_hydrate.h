#pragma once
// A platform's list of IM chats as the front end shows it, rebuilt from the platform's sessions.json and
// the conversation index when its channel starts (bringing each listed conversation's IM source up to
// date on the way), and the list itself, which the channel state keeps per platform under its own lock.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/events/pending_item.h"

namespace tarvo::storage::file_store {
class ConversationRepository;
}

namespace tarvo::connector::im::shared {

inline constexpr const char* kUnknownConversationTitle = "未知会话";
inline constexpr const char* kChannelListUnavailableText = "频道会话状态不可用";

struct ChannelConversation {
  std::string session_id;
  runtime::events::ImPlatform platform;
  bool group = false;  // "group", else "private"
  std::string external_id;
  std::string display_name;
  std::uint32_t unread_count = 0;
  std::string robot_code;
  bool is_active_robot = false;
  bool operator==(const ChannelConversation&) const = default;
};
nlohmann::json serialize_channel_conversation(const ChannelConversation& conversation);

// kind ":" robot ":" external id (the external id may hold colons); none for any other form.
struct ParsedSessionKey {
  bool group = false;
  std::string robot_code;
  std::string external_id;
  std::string conversation_id;
  bool operator==(const ParsedSessionKey&) const = default;
};
std::optional<ParsedSessionKey> parse_im_session_key(std::string_view key, std::string_view conversation_id);

// The platform's entries from sessions.json (migrated on load when due), titled from the store's index
// ("未知会话" without one; an unreadable index is logged and leaves every title unknown). The first failed
// IM-source migration ends it with its error. Blocking.
Result<std::vector<ChannelConversation>> hydrate_im_conversations(
    runtime::events::ImPlatform platform, const std::filesystem::path& sessions_path,
    storage::file_store::ConversationRepository& store, const std::optional<std::string>& active_robot);

// One platform's list: swapped whole under its lock; a lock poisoned by a holder that failed refuses.
class ChannelConversationList {
 public:
  // Replaces the list; "频道会话状态不可用" when the lock is poisoned (the previous list stays).
  Status replace(std::vector<ChannelConversation> conversations);
  // Adds the entry unless one with its session id is there.
  Status upsert(ChannelConversation conversation);
  Result<std::vector<ChannelConversation>> snapshot() const;
  // For checks: what a holder that failed while holding the lock leaves.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;                           // guarded by mutex_
  std::vector<ChannelConversation> conversations_;  // guarded by mutex_
};

// The channel start's step: the new list from hydrate_im_conversations replaces the old one; on any
// failure the old list stays.
Status hydrate_channel_state(ChannelConversationList& list, runtime::events::ImPlatform platform,
                             const std::filesystem::path& sessions_path,
                             storage::file_store::ConversationRepository& store,
                             const std::optional<std::string>& active_robot);

}  // namespace tarvo::connector::im::shared
