/*
 * Turns a live team record into a JSON file and later stamps that file as deleted. Saving copies
 * the record under the team's lock, then checks the path and writes on a blocking thread; deleting
 * works from the file alone, reading it, setting the time and writing it back. Both go through the
 * same path check and the same atomic write, and report failures as either Io or Json.
 */
#include "runtime/agent/team_config.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/time_text.h"
#include "runtime/agent/team_paths.h"
#include "runtime/agent/team_registries.h"
#include "storage/fs_atomic.h"

namespace tarvo {

bool JsonCodec<runtime::agent::ZuluTime>::decode(const nlohmann::json& j, runtime::agent::ZuluTime& out,
                                          DecodeContext& cx) {
  return JsonCodec<std::chrono::system_clock::time_point>::decode(j, out.value, cx);
}

nlohmann::ordered_json JsonCodec<runtime::agent::ZuluTime>::encode(const runtime::agent::ZuluTime& v) {
  return format_rfc3339_z(v.value);
}

}  // namespace tarvo

namespace tarvo::runtime::agent {
namespace {

TeamConfigPersistError io_error(std::string message) {
  return {TeamConfigPersistError::Kind::Io, std::move(message)};
}

// The name becomes a folder below the conversation folder, so anything that could lead elsewhere
// is refused: "a/b", ".." and "C:x" fail, while "v1.2" and "9:x" pass.
bool is_plain_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 makes the NUL part of the search set; built from the bare literal, the
  // view would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  // A drive prefix ("C:") would make the name a root of its own on the platform that has them.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

tl::expected<void, TeamConfigPersistError> write_snapshot(const std::filesystem::path& path,
                                                          const TeamSnapshot& snapshot) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(io_error(ec.message()));
  // Serialized before the file is touched, so a Json failure leaves an existing config as it was.
  auto text = serialize_team_config(snapshot);
  if (!text) return tl::unexpected(text.error());
  auto written = storage::write_atomic(path, *text);
  if (!written) return tl::unexpected(io_error(written.error().message()));
  return {};
}

}  // namespace

std::string TeamConfigPersistError::display() const {
  return (kind == Kind::Io ? "io: " : "json: ") + message;
}

// The presence of teammate data decides the role; for the lead, employee_id and spawned_by stay
// empty.
MemberSnapshot member_snapshot_from_team_member(const TeamMember& member) {
  MemberSnapshot out;
  out.agent_id = member.agent_id;
  out.name = member.name;
  if (member.teammate) {
    out.role = "teammate";
    out.employee_id = member.teammate->employee_id;
    out.spawned_by = member.teammate->spawned_by;
  } else {
    out.role = "lead";
  }
  out.created_at = ZuluTime{member.created_at};
  out.last_active_at = ZuluTime{member.last_active_at};
  return out;
}

tl::expected<std::string, TeamConfigPersistError> serialize_team_config(const TeamSnapshot& snapshot) {
  // The JSON library's dump throws on strings that are not valid UTF-8, such as a name with a
  // stray 0xFF byte; the catch turns that into a Json error.
  try {
    std::string out;
    out.reserve(128);
    out = encode(snapshot).dump(2);
    return out;
  } catch (const std::exception& e) {
    return tl::unexpected(TeamConfigPersistError{TeamConfigPersistError::Kind::Json, e.what()});
  }
}

Result<TeamSnapshot> deserialize_TeamSnapshot(std::string_view bytes) {
  return from_json_text<TeamSnapshot>(bytes);
}

tl::expected<std::filesystem::path, TeamConfigPersistError> team_config_file(
    const std::filesystem::path& conversation_dir, const std::string& team_name) {
  // Checked before joining, because appending an absolute name to a path would replace the folder
  // instead of extending it.
  if (!is_plain_component(team_name))
    return tl::unexpected(io_error("invalid input: team name is not a single path component: " + team_name));
  return TeamPaths{conversation_dir, team_name}.team_config_path();
}

async::Task<tl::expected<void, TeamConfigPersistError>> persist_team_config(
    std::shared_ptr<TeamRegistry> registry, std::string session_id, std::string team_name,
    std::filesystem::path conversation_dir) {
  auto handle = co_await registry->get_team_handle(session_id, team_name);
  if (!handle) co_return tl::expected<void, TeamConfigPersistError>{};
  TeamSnapshot snapshot;
  {
    // The lock covers just the copying, so other users of the team do not wait for the disk. The
    // record's deleted_at is not copied; mark_team_config_deleted puts it in the file.
    auto guard = co_await (*handle)->mutex.lock();
    const TeamRecord& record = (*handle)->record;
    snapshot.team_name = record.team_name;
    snapshot.session_id = record.session_id;
    snapshot.created_at = ZuluTime{record.created_at};
    snapshot.lead = member_snapshot_from_team_member(record.lead);
    for (const auto& member : record.teammates)
      snapshot.teammates.push_back(member_snapshot_from_team_member(member));
  }
  auto path = team_config_file(conversation_dir, team_name);
  if (!path) co_return tl::unexpected(path.error());
  // Named, not a temporary of the co_await: g++ 12 destroys capturing lambda temporaries there twice.
  auto work = [path = *path,
               snapshot = std::move(snapshot)]() -> Result<tl::expected<void, TeamConfigPersistError>> {
    return write_snapshot(path, snapshot);
  };
  // Two results are nested: the outer one tells whether the blocking call itself worked and
  // becomes an Io error, the inner one is write_snapshot's own and passes through unchanged.
  auto written = co_await async::run_blocking(std::move(work));
  if (!written) co_return tl::unexpected(io_error(written.error().message()));
  co_return *written;
}

// Needs no registry, so it also works once the team's live record is gone. A repeated call
// replaces the earlier deletion time.
tl::expected<void, TeamConfigPersistError> mark_team_config_deleted(
    const std::filesystem::path& conversation_dir, const std::string& team_name,
    std::chrono::system_clock::time_point now) {
  auto path = team_config_file(conversation_dir, team_name);
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  // A missing file gives false with no error code, whereas a failed lookup gives false with one,
  // so the code has to be examined before reporting success.
  if (!std::filesystem::exists(*path, ec)) {
    if (ec) return tl::unexpected(io_error(ec.message()));
    return {};
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return tl::unexpected(io_error("cannot open " + path->string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The input stream is what gets tested: for an empty file the insertion sets failbit on the
  // buffer, which merely leaves an empty text for the parser.
  if (in.bad()) return tl::unexpected(io_error("cannot read " + path->string()));
  auto snapshot = deserialize_TeamSnapshot(buffer.str());
  // Text that cannot be decoded is reported as Json, and the file stays unchanged.
  if (!snapshot)
    return tl::unexpected(
        TeamConfigPersistError{TeamConfigPersistError::Kind::Json, snapshot.error().message()});
  snapshot->deleted_at = ZuluTime{now};
  return write_snapshot(*path, *snapshot);
}

}  // namespace tarvo::runtime::agent
