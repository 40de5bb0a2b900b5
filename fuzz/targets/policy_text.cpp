// The texts the path and command policy read from outside: grant patterns (the glob compiler), command lines
// (tokens, candidates, the refusal tables) and path texts (the sensitive list). Input: one options byte,
// a pattern line, then the text.
// Properties: nothing crashes or hangs; a text matches the pattern that escapes each of its characters;
// every path candidate of a command is absolute (joined to the absolute base, a home form or given so).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/glob.h"
#include "common/unicode.h"
#include "runtime/tools/builtin/command_policy.h"
#include "runtime/tools/path_access_policy.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tarvo;
  using namespace tarvo::runtime::tools;
  const GlobOptions options{.case_insensitive = (data[0] & 1) != 0,
                            .literal_separator = (data[0] & 2) != 0,
                            .backslash_escape = (data[0] & 4) == 0};
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t newline = rest.find('\n');
  const std::string_view pattern = rest.substr(0, newline);
  const std::string_view text = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  if (auto matcher = GlobMatcher::compile(pattern, options)) (void)matcher->matches(text);
  if (text.size() < 1000 && unicode::is_valid_utf8(text)) {  // far below RE2's program size limit
    std::string escaped;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      (void)unicode::next_scalar(text, pos);
      escaped += '\\';
      escaped.append(text.substr(start, pos - start));
    }
    check(glob_match(escaped, text, GlobOptions{.literal_separator = options.literal_separator}));
  }

  (void)builtin::dangerous_command_refusal(text);
  (void)builtin::fetches_into_skill_folder(text);
  for (const auto& candidate : builtin::command_path_candidates(text, "/w")) {
    const std::string& p = candidate.path.native();
    check(candidate.path.is_absolute() || p.rfind("\\\\", 0) == 0);
  }
  (void)builtin::check_command_permission(text, nullptr, nullptr);
  (void)is_sensitive_path(std::filesystem::path(std::string(text)));
  (void)path_grant_matches(pattern, std::filesystem::path(std::string(text)));
  return 0;
}
