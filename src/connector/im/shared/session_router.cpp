/*
 * Loads, migrates and saves the map from IM chats to conversations. load_sessions_state parses the
 * file strictly; one of the current schema or newer becomes the state directly, while a missing,
 * older or unparsable one ends in an empty state that save_sessions_state writes at once. Keys
 * come from im_session_key and enter through SessionsState::insert. The state carries its path and
 * schema version, so a later save goes to the same file and can refuse one from a newer build.
 */
#include "connector/im/shared/session_router.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "connector/im/shared/im_connector.h"
#include "logging/logging.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/fs_atomic.h"

namespace tarvo::connector::im::shared {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::connector::im::router";

struct ReadSessions {
  std::uint32_t version = 0;
  std::map<std::string, std::string> sessions;
};

std::optional<std::uint32_t> read_version(const nlohmann::json& v) {
  // A negative, fractional or quoted version makes the whole file unparsable; it is not read as
  // version 0.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  // Checked before the narrowing cast: 4294967298 would otherwise wrap to 2 and pass for the
  // current schema.
  if (n > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::map<std::string, std::string>> read_map(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.items()) {
    // One value that is not a string rejects the whole map, and the load then treats the file like
    // one that is not JSON.
    if (!value.is_string()) return std::nullopt;
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// The reading rules: members in any order, unknown ones ignored, a missing version 0, a missing map
// empty; an array of the two values in order reads like the object. None: not a sessions file.
std::optional<ReadSessions> parse_sessions(std::string_view text) {
  auto parsed = parse_json(text);  // strict: duplicate members and trailing text are errors
  if (!parsed) return std::nullopt;
  ReadSessions out;
  if (parsed->is_object()) {
    if (auto it = parsed->find("schemaVersion"); it != parsed->end()) {
      auto v = read_version(*it);
      if (!v) return std::nullopt;
      out.version = *v;
    }
    if (auto it = parsed->find("sessions"); it != parsed->end()) {
      auto m = read_map(*it);
      if (!m) return std::nullopt;
      out.sessions = std::move(*m);
    }
    return out;
  }
  // [2, {"k": "id"}] reads like the object with those two members, but here neither may be left
  // out.
  if (parsed->is_array() && parsed->size() == 2) {
    auto v = read_version((*parsed)[0]);
    auto m = read_map((*parsed)[1]);
    if (!v || !m) return std::nullopt;
    return ReadSessions{*v, std::move(*m)};
  }
  return std::nullopt;
}

SessionsState state_of(const fs::path& path, std::uint32_t version,
                       std::map<std::string, std::string> sessions) {
  SessionsState state;
  state.path = path;
  state.schema_version = version;
  // Going through insert fills the set of conversation ids along with the map.
  for (auto& [key, id] : sessions) state.insert(key, id);
  return state;
}

}  // namespace

void SessionsState::insert(std::string key, std::string conversation_id) {
  // The set takes its copy first, because the next line moves the id away.
  conversation_ids.insert(conversation_id);
  sessions.insert_or_assign(std::move(key), std::move(conversation_id));
}

fs::path im_platform_dir(const fs::path& channels_dir, runtime::events::ImPlatform platform) {
  return channels_dir / std::string(enum_name(platform));
}

fs::path im_sessions_path(const fs::path& channels_dir, runtime::events::ImPlatform platform) {
  return im_platform_dir(channels_dir, platform) / "sessions.json";
}

// A one-to-one chat "42" in scope "bot" gives "private:bot:42".
std::string im_session_key(bool one_to_one, std::string_view scope, std::string_view chat) {
  std::string key = one_to_one ? "private" : "group";
  key += ':';
  key += scope;
  key += ':';
  key += chat;
  return key;
}

Result<SessionsState> load_sessions_state(const fs::path& path,
                                          storage::file_store::ConversationRepository* store) {
  ReadSessions read;
  std::error_code ec;
  const bool present = fs::exists(path, ec) && !ec;
  if (present) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    if (!in || in.bad())
      return fail("failed to read " + path.string() + ": " +
                  std::error_code(errno, std::generic_category()).message());
    auto parsed = parse_sessions(buffer.str());
    // A failed parse leaves `read` at version 0 with no sessions, so the code below deletes no
    // conversation and writes an empty file.
    if (parsed) read = std::move(*parsed);
    // A file of this schema or a newer one is used as it is: nothing is written or deleted.
    if (parsed && read.version >= kSessionsSchemaVersion)
      return state_of(path, read.version, std::move(read.sessions));
  }

  // Older, missing or unreadable as JSON: an empty current file; an older file's conversations go.
  const std::size_t n = read.sessions.size();
  if (n != 0)
    TLOG_INFO(kTarget, "[channel] migrating sessions.json v{} \u2192 v{}, dropping {} legacy conversations",
              read.version, kSessionsSchemaVersion, n);
  for (const auto& [key, id] : read.sessions) {
    // Without a store the old conversations stay, and just the map is emptied. With one, a failed
    // deletion is logged and the migration goes on.
    if (!store) continue;
    if (Status deleted = store->delete_conversation(id); !deleted)
      TLOG_WARN(kTarget, "[channel] failed to delete legacy conversation {}: {}", id,
                deleted.error().full_text());
  }
  SessionsState fresh;
  fresh.path = path;
  fresh.schema_version = kSessionsSchemaVersion;
  // Saved before it is returned, so the next load finds a current file and does not migrate again.
  if (Status saved = save_sessions_state(fresh); !saved) return tl::unexpected(saved.error());
  return fresh;
}

// Mappings added to the state of a newer file work in memory, but saving them fails here before
// the disk is touched.
Status save_sessions_state(const SessionsState& state) {
  // A newer build's file keeps what that build wrote.
  if (state.schema_version > kSessionsSchemaVersion)
    return fail("sessions.json of schema version " + std::to_string(state.schema_version) +
                " was written by a newer version and is left as it is");
  std::error_code ec;
  fs::create_directories(state.path.parent_path(), ec);
  if (ec) return fail("failed to create " + state.path.parent_path().string() + ": " + ec.message());
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = state.schema_version;
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  for (const auto& [key, id] : state.sessions) sessions[key] = id;
  doc["sessions"] = std::move(sessions);
  return storage::write_atomic(state.path, to_json_pretty(doc));
}

}  // namespace tarvo::connector::im::shared
