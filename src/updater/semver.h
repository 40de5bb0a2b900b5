#pragma once
// Semantic versions (2.0.0) as the update check compares them: major, minor and patch, then the pre-release
// identifiers by precedence, and only between otherwise equal versions the build metadata, as text.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // the text after "+", empty without
};

// The version of `text`, or none when it is not one (leading zeros, empty identifiers, stray characters,
// numbers beyond 64 bits). Leading "v" characters are not part of a version: strip them first.
std::optional<SemVer> parse_semver(std::string_view text);

// `text` without all of its leading "v" characters.
std::string_view strip_version_prefix(std::string_view text);

// Precedence, then build metadata compared as text.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tarvo::updater
