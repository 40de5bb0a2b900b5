/*
 * Decides which team names are acceptable, derives a default one, and edits the active team stored
 * in conv.json. Validation is a chain of tests that returns the first failure as a TeamNameError,
 * whose message() turns it into text. The two public file functions differ only in what they ask
 * of write_active_team, an unconditional set or a clear that depends on the current value, and
 * hold the writer mutex, if given one, for the whole read and rewrite.
 */
#include "runtime/tools/builtin/team/team_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

// Compares explicit ASCII ranges, so the answer does not depend on the locale, and every byte of a
// multi-byte character is refused.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Windows treats these device names without regard to case, so the comparison is made in upper
// case: "com1" matches COM1. Only the whole name counts, so "COM10" and "con-team" pass.
bool is_reserved(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end();
}

// With `only_when` the file is rewritten only while it names that team.
Status write_active_team(const std::filesystem::path& path, const std::optional<std::string>& team_name,
                         const std::optional<std::string>& only_when = std::nullopt) {
  struct stat st {};
  // Never created here: the conversation store owns the file's existence.
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Clearing skips a file it cannot read as a record: there is no team recorded to clear.
  if (!in && !in.eof()) {
    // A file that exists but cannot be opened ends up here.
    if (only_when) return {};
    return fail("read conv.json failed: " + path.string());
  }
  auto parsed = parse_json(buffer.str());
  if (!parsed) {
    if (only_when) return {};
    return fail(parsed.error());
  }
  nlohmann::json value = std::move(*parsed);
  // value.end() stands for "no such key" when the document is not an object, so one test covers
  // that case, a missing key, a null and another team's name. All of them return success without
  // rewriting the file.
  if (only_when) {
    auto current = value.is_object() ? value.find("activeTeamName") : value.end();
    if (current == value.end() || !current->is_string() || current->get<std::string>() != *only_when) return {};
  }
  if (value.is_object()) {
    // Clearing stores null and keeps the key. Other keys in the object are carried over unchanged.
    value["activeTeamName"] = team_name ? nlohmann::json(*team_name) : nlohmann::json(nullptr);
  }
  // The whole text is produced before the file is touched, so a serialisation error leaves
  // conv.json as it was. nlohmann throws while dumping a string that is not valid UTF-8, and that
  // becomes an ordinary failure here.
  std::string text;
  try {
    text = to_json_pretty(value);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  auto written = storage::write_atomic(path, text);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

std::string TeamNameError::message() const {
  switch (kind) {
    case Kind::Empty: return "team_name must not be empty";
    case Kind::TooLong: return "team_name length " + std::to_string(length) + " exceeds max 64";
    case Kind::BadCharacter: return "team_name must match ^[a-zA-Z0-9_-]+$";
    case Kind::Reserved: return "team_name `" + name + "` is a Windows reserved name";
    case Kind::Degenerate: return "team_name `" + name + "` is degenerate (all dashes / dots)";
  }
  return {};
}

// The order decides which error is reported: a 65-byte name with a space in it is TooLong, not
// BadCharacter. Only TooLong fills in the length, and only the last two kinds carry the name.
std::optional<TeamNameError> validate_team_name(std::string_view name) {
  using Kind = TeamNameError::Kind;
  if (name.empty()) return TeamNameError{Kind::Empty, 0, {}};
  if (name.size() > kMaxTeamNameBytes) return TeamNameError{Kind::TooLong, name.size(), {}};
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return TeamNameError{Kind::BadCharacter, 0, {}};
  if (is_reserved(name)) return TeamNameError{Kind::Reserved, 0, std::string(name)};
  // Catches names such as "---". A name of underscores alone is accepted.
  if (name.find_first_not_of('-') == std::string_view::npos)
    return TeamNameError{Kind::Degenerate, 0, std::string(name)};
  return std::nullopt;
}

std::string default_team_name(std::string_view conversation_id) {
  // Characters, not bytes: an id is ASCII in practice, but a multi-byte one must not be cut mid-character.
  std::size_t end = 0;
  // Each round takes one lead byte and then its UTF-8 continuation bytes, those of the form
  // 10xxxxxx. The id "abcdefghij" stops after eight rounds and gives "team-abcdefgh"; "abc" runs
  // out first and gives "team-abc".
  for (int taken = 0; end < conversation_id.size() && taken < 8; ++taken) {
    ++end;
    while (end < conversation_id.size() && (static_cast<unsigned char>(conversation_id[end]) & 0xC0) == 0x80)
      ++end;
  }
  return "team-" + std::string(conversation_id.substr(0, end));
}

Status update_conv_active_team(const std::filesystem::path& conv_dir, const std::optional<std::string>& team_name,
                               async::PoisonMutex<std::monostate>* writer_mutex) {
  const std::filesystem::path path = conv_dir / "conv.json";
  if (writer_mutex == nullptr) return write_active_team(path, team_name);
  // The guard lives until the function returns, so it spans both the read and the replacement. If
  // locking fails, the file is not touched.
  auto guard = writer_mutex->lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  return write_active_team(path, team_name);
}

Status clear_conv_active_team_if(const std::filesystem::path& conv_dir, const std::string& team_name,
                                 async::PoisonMutex<std::monostate>* writer_mutex) {
  const std::filesystem::path path = conv_dir / "conv.json";
  // The null value and the expected name together ask for a conditional clear.
  if (writer_mutex == nullptr) return write_active_team(path, std::nullopt, team_name);
  auto guard = writer_mutex->lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  return write_active_team(path, std::nullopt, team_name);
}

}  // namespace tarvo::runtime::tools::builtin::team
