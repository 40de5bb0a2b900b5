#include "connector/im/shared/channel_hydrate.h"

#include <map>

#include "common/json_record_decl.h"
#include "connector/im/shared/session_router.h"
#include "logging/logging.h"
#include "storage/file_store/conversation_repository.h"

namespace tarvo::connector::im::shared {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::hydrate";
}

nlohmann::json serialize_channel_conversation(const ChannelConversation& c) {
  return nlohmann::json{{"sessionId", c.session_id},
                        {"platform", std::string(enum_name(c.platform))},
                        {"conversationType", c.group ? "group" : "private"},
                        {"externalId", c.external_id},
                        {"displayName", c.display_name},
                        {"unreadCount", c.unread_count},
                        {"robotCode", c.robot_code},
                        {"isActiveRobot", c.is_active_robot}};
}

std::optional<ParsedSessionKey> parse_im_session_key(std::string_view key, std::string_view conversation_id) {
  const std::size_t first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view kind = key.substr(0, first);
  if (kind != "group" && kind != "private") return std::nullopt;
  const std::string_view rest = key.substr(first + 1);
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view robot = rest.substr(0, second);
  const std::string_view external = rest.substr(second + 1);
  if (robot.empty() || external.empty()) return std::nullopt;
  return ParsedSessionKey{kind == "group", std::string(robot), std::string(external),
                          std::string(conversation_id)};
}

Result<std::vector<ChannelConversation>> hydrate_im_conversations(
    runtime::events::ImPlatform platform, const std::filesystem::path& sessions_path,
    storage::file_store::ConversationRepository& store, const std::optional<std::string>& active_robot) {
  auto state = load_sessions_state(sessions_path, &store);
  if (!state) return tl::unexpected(state.error());
  std::vector<ParsedSessionKey> parsed;
  for (const auto& [key, id] : state->sessions)
    if (auto p = parse_im_session_key(key, id)) parsed.push_back(std::move(*p));
  for (const auto& p : parsed)
    if (Status migrated = store.migrate_im_source(p.conversation_id); !migrated)
      return tl::unexpected(migrated.error());

  std::map<std::string, std::string> titles;
  auto summaries = store.list_conversation_summaries();
  if (!summaries) {
    TLOG_WARN(kTarget, "[im] failed to read conversations during hydrate: {}", summaries.error().full_text());
  } else {
    for (const auto& s : *summaries) {
      if (!s.is_object()) continue;
      auto id = s.find("id");
      if (id == s.end() || !id->is_string()) continue;
      auto title = s.find("title");
      titles[id->get<std::string>()] =
          title != s.end() && title->is_string() ? title->get<std::string>() : kUnknownConversationTitle;
    }
  }

  std::vector<ChannelConversation> out;
  out.reserve(parsed.size());
  for (auto& p : parsed) {
    ChannelConversation c;
    auto title = titles.find(p.conversation_id);
    c.display_name = title != titles.end() ? title->second : kUnknownConversationTitle;
    c.session_id = std::move(p.conversation_id);
    c.platform = platform;
    c.group = p.group;
    c.external_id = std::move(p.external_id);
    c.is_active_robot = active_robot && *active_robot == p.robot_code;
    c.robot_code = std::move(p.robot_code);
    out.push_back(std::move(c));
  }
  return out;
}

Status ChannelConversationList::replace(std::vector<ChannelConversation> conversations) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kChannelListUnavailableText);
  conversations_ = std::move(conversations);
  return {};
}

Status ChannelConversationList::upsert(ChannelConversation conversation) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kChannelListUnavailableText);
  for (const auto& c : conversations_)
    if (c.session_id == conversation.session_id) return {};
  conversations_.push_back(std::move(conversation));
  return {};
}

Result<std::vector<ChannelConversation>> ChannelConversationList::snapshot() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kChannelListUnavailableText);
  return conversations_;
}

void ChannelConversationList::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

Status hydrate_channel_state(ChannelConversationList& list, runtime::events::ImPlatform platform,
                             const std::filesystem::path& sessions_path,
                             storage::file_store::ConversationRepository& store,
                             const std::optional<std::string>& active_robot) {
  auto built = hydrate_im_conversations(platform, sessions_path, store, active_robot);
  if (!built) return tl::unexpected(built.error());
  return list.replace(std::move(*built));
}

}  // namespace tarvo::connector::im::shared
