#pragma once
// Unpacking a skill's zip archive into a staging folder: find where SKILL.md lies (the root or one folder
// down), extract only that folder, and name the skill. Archives from outside are untrusted: unsafe names
// are refused before anything is written, and limits bound the entry count, each file, the total and the
// compression ratio, both as the archive declares them and as the bytes actually come out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace tarvo::platform {
class File;
}

namespace tarvo::storage {

struct SkillArchiveLimits {
  std::uint64_t max_entries = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_compression_ratio = 0;
};

// The limits every installation passes: downloaded, shared and uploaded skill packages alike.
inline constexpr SkillArchiveLimits kSkillArchiveLimits{4096, 134217728, 536870912, 1000};

inline constexpr std::size_t kSkillArchiveCopyBuffer = 65536;

struct ExtractedSkill {
  std::filesystem::path skill_dir;  // <staging>/skill
  std::string name;                 // the front matter's name, else the folder's, else "unknown"
};

// Files already written stay in the staging folder on failure; the caller removes it.
Result<ExtractedSkill> extract_skill_archive(const std::filesystem::path& archive,
                                             const std::optional<SkillArchiveLimits>& limits,
                                             const std::filesystem::path& staging);

// Reads up to the span's size of uncompressed bytes; 0 at the end of the entry.
using SkillEntryReader = std::function<Result<std::size_t>(std::span<char>)>;

// Copies one entry through one 64 KiB buffer; the limits are checked before each chunk is written, and
// `running_total` already counts the chunk that crossed a limit. `max_ratio_bytes` (the entry's compressed
// size times the maximum ratio) bounds an entry once it has produced 1 MiB, whatever size it declared.
Status copy_skill_archive_entry(const SkillEntryReader& reader, platform::File& destination,
                                std::uint64_t max_file_bytes, std::uint64_t max_total_bytes,
                                std::uint64_t& running_total,
                                std::optional<std::uint64_t> max_ratio_bytes = std::nullopt);

}  // namespace tarvo::storage
