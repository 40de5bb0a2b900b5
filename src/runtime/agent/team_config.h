#pragma once
// A team's durable copy, "config.json" in its team folder: written from the registry when the team is
// created and each time a teammate joins, rewritten once with `deleted_at` when it is deleted, and read by
// the team view. Times are written in UTC ending "Z"; any RFC 3339 offset is read.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/agent/team.h"

namespace tarvo::runtime::agent {

class TeamRegistry;

// A time written as "...Z" with 0, 3, 6 or 9 fraction digits.
struct ZuluTime {
  std::chrono::system_clock::time_point value{};
  bool operator==(const ZuluTime&) const = default;
};

struct MemberSnapshot {
  std::string agent_id;
  std::string name;
  std::string role;
  std::optional<std::string> employee_id;
  std::optional<std::string> spawned_by;
  ZuluTime created_at;
  ZuluTime last_active_at;

  bool operator==(const MemberSnapshot&) const = default;
  static auto json_record() {
    return tarvo::record(
        "MemberSnapshot", field("agent_id", &MemberSnapshot::agent_id), field("name", &MemberSnapshot::name),
        field("role", &MemberSnapshot::role), field("employee_id", &MemberSnapshot::employee_id),
        field("spawned_by", &MemberSnapshot::spawned_by), field("created_at", &MemberSnapshot::created_at),
        field("last_active_at", &MemberSnapshot::last_active_at));
  }
};

struct TeamSnapshot {
  std::string team_name;
  std::string session_id;
  ZuluTime created_at;
  std::optional<ZuluTime> deleted_at;
  MemberSnapshot lead;
  std::vector<MemberSnapshot> teammates;

  bool operator==(const TeamSnapshot&) const = default;
  static auto json_record() {
    return tarvo::record("TeamSnapshot", field("team_name", &TeamSnapshot::team_name),
                         field("session_id", &TeamSnapshot::session_id),
                         field("created_at", &TeamSnapshot::created_at),
                         field("deleted_at", &TeamSnapshot::deleted_at).skip_if_none(),
                         field("lead", &TeamSnapshot::lead), field("teammates", &TeamSnapshot::teammates));
  }
};

struct TeamConfigPersistError {
  enum class Kind { Io, Json };
  Kind kind = Kind::Io;
  std::string message;
  // "io: <message>" or "json: <message>".
  std::string display() const;
};
using TeamConfigError = TeamConfigPersistError;

MemberSnapshot member_snapshot_from_team_member(const TeamMember& member);
// Two-space pretty JSON in the declared key order, no final newline.
tl::expected<std::string, TeamConfigPersistError> serialize_team_config(const TeamSnapshot& snapshot);
Result<TeamSnapshot> deserialize_TeamSnapshot(std::string_view bytes);

// conversation folder/teams/<team>/config.json; refuses a team name that is not one plain path component.
tl::expected<std::filesystem::path, TeamConfigPersistError> team_config_file(
    const std::filesystem::path& conversation_dir, const std::string& team_name);

// Writes the registry's current state of the team; a team the registry does not hold is a success that
// writes nothing.
async::Task<tl::expected<void, TeamConfigPersistError>> persist_team_config(
    std::shared_ptr<TeamRegistry> registry, std::string session_id, std::string team_name,
    std::filesystem::path conversation_dir);

// Rewrites the file with `deleted_at` = `now`. A missing file is left missing and is no failure. Blocking.
tl::expected<void, TeamConfigPersistError> mark_team_config_deleted(
    const std::filesystem::path& conversation_dir, const std::string& team_name,
    std::chrono::system_clock::time_point now);

}  // namespace tarvo::runtime::agent

namespace tarvo {
template <>
struct JsonCodec<runtime::agent::ZuluTime> {
  static bool decode(const nlohmann::json& j, runtime::agent::ZuluTime& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const runtime::agent::ZuluTime& v);
};
}  // namespace tarvo
