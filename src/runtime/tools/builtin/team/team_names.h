#pragma once
// Team names (they become folder names under the conversation's "teams" folder and registry keys) and the
// conversation's active team as recorded in its conv.json.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/async/poison_mutex.h"
#include "common/result.h"

namespace tarvo::runtime::tools::builtin::team {

struct TeamNameError {
  enum class Kind { Empty, TooLong, BadCharacter, Reserved, Degenerate };
  Kind kind = Kind::Empty;
  std::size_t length = 0;  // TooLong: the length in bytes
  std::string name;        // Reserved and Degenerate: the name as given
  std::string message() const;
};

inline constexpr std::size_t kMaxTeamNameBytes = 64;

// No side effects; the text is judged exactly as given (never trimmed).
std::optional<TeamNameError> validate_team_name(std::string_view name);

// "team-" + the first eight characters of the conversation id (all of it when shorter); not validated.
std::string default_team_name(std::string_view conversation_id);

// Sets (or, without a name, clears to null) "activeTeamName" in conv_dir/conv.json. A missing file stays
// missing; a file that does not parse is left as it is and reported. With `writer_mutex` (the conversation
// store's) the read-modify-replace runs under it, so a concurrent title or workspace change is not undone.
// Blocking.
Status update_conv_active_team(const std::filesystem::path& conv_dir, const std::optional<std::string>& team_name,
                               async::PoisonMutex<std::monostate>* writer_mutex = nullptr);

// Clears "activeTeamName" only while the file names `team_name`; the check and the rewrite are one step
// under `writer_mutex`, so a switch to another team in between keeps its choice. A file that is missing or
// does not read as JSON is left alone without an error. Blocking.
Status clear_conv_active_team_if(const std::filesystem::path& conv_dir, const std::string& team_name,
                                 async::PoisonMutex<std::monostate>* writer_mutex = nullptr);

}  // namespace tarvo::runtime::tools::builtin::team
