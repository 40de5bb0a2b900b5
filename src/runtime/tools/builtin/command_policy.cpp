/*
 * Decides whether a shell command may run, by text alone and before it starts. The checks run in a
 * fixed order: refused patterns, downloads into skill folders, each path the command names judged
 * against the capability context, then the stored command policy. The first check with an answer
 * ends the run, and an empty result means that none had one. PowerShell text is cut into tokens
 * and paths here, while bash text goes to the separate bash path reader; both end up as one
 * candidate list. Null contexts and stores skip their own stage.
 */
#include "runtime/tools/builtin/command_policy.h"

#include <array>
#include <utility>

#include "common/unicode.h"
#include "platform/known_folders.h"
#include "platform/powershell_host.h"
#include "platform/process.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/builtin/bash_command_paths.h"
#include "runtime/tools/builtin/shell_confinement.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools::builtin {

namespace fs = std::filesystem;
using permissions::PermissionDecision;

namespace {

// Searched as substrings of text that is already lower case and free of quotes and backticks, so
// an entry holding a capital or one of those characters could never match. The first hit supplies
// the message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kDangerousCommands = {{
    {"remove-item c:\\windows", "Refusing: removing C:\\Windows would brick the OS"},
    {"remove-item -path c:\\windows", "Refusing: removing C:\\Windows would brick the OS"},
    {"remove-item c:\\program files", "Refusing: removing Program Files is not allowed"},
    {"remove-item -path c:\\program files", "Refusing: removing Program Files is not allowed"},
    {"format-volume", "Refusing: Format-Volume erases data"},
    {"clear-disk", "Refusing: Clear-Disk wipes a disk"},
    {"initialize-disk", "Refusing: Initialize-Disk wipes a disk"},
    {"stop-computer", "Refusing: Stop-Computer shuts down the machine"},
    {"restart-computer", "Refusing: Restart-Computer reboots the machine"},
    {"| invoke-expression", "Refusing: pipe-to-Invoke-Expression is remote code execution"},
    {"| iex", "Refusing: pipe-to-iex is remote code execution"},
    {").downloadstring(", "Refusing: WebClient.DownloadString followed by execution is RCE"},
}};

// This list and the next two are matched against text in ASCII lower case with every backslash
// turned into a slash, so entries must be written that way too.
constexpr std::string_view kSourceMarkers[] = {"https://", "http://", "git@", "ssh://"};
constexpr std::string_view kFetchCommands[] = {"git clone", "gh repo clone",     "curl ", "wget ", "invoke-webrequest",
                                               "invoke-restmethod", "iwr ", "irm ", " iwr ", " irm "};
// The leading spaces keep a longer name from matching: " skills/" is found in "x skills/a" but not
// in "x myskills/a".
constexpr std::string_view kSkillFolders[] = {"~/skills",  "$home/skills",   "${home}/skills", "$env:userprofile/skills",
                                              "%userprofile%/skills", ".agents/skills", " skills/", " ./skills/",
                                              " skills ", " ./skills "};

constexpr std::string_view kDeleteWords[] = {"rm", "rd", "del", "erase", "rmdir", "remove-item"};
constexpr std::string_view kWriteWords[] = {"ni", "sc", "ac", "out-file", "new-item", "set-content", "add-content"};
constexpr std::string_view kReadWords[] = {"gc",          "ls",           "dir",           "type",          "test-path",
                                           "get-content", "select-string", "get-childitem", "get-childitems"};
// Sources are read and the destination is written, which is why these words stand apart from the
// plain read words.
constexpr std::string_view kCopyWords[] = {"copy-item", "move-item"};

constexpr std::string_view kSeparators[] = {"|", ";", "&&", "||"};

template <std::size_t N>
bool listed(std::string_view word, const std::string_view (&list)[N]) {
  for (std::string_view entry : list) {
    if (word == entry) return true;
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&list)[N]) {
  for (std::string_view entry : list) {
    if (text.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Split at Unicode White_Space, empty pieces dropped.
std::vector<std::string_view> tokens_of(std::string_view command) {
  // The pieces are views into the command, so its text must outlive them.
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < command.size()) {
    // next_scalar moves pos past the character, so its start is kept first; a token ends where the
    // white space begins.
    const std::size_t at = pos;
    const char32_t c = unicode::next_scalar(command, pos);
    if (unicode::is_white_space(c)) {
      if (in_token) out.push_back(command.substr(start, at - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = at;
    }
  }
  // A token that runs to the end of the text has no white space after it to close it.
  if (in_token) out.push_back(command.substr(start));
  return out;
}

bool is_separator(std::string_view token) { return listed(token, kSeparators); }

bool is_trimmed(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U';':
    case U'[':
    case U']':
    case U'{':
    case U'}':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

// Peels quotes, brackets, commas, semicolons and white space off both ends and leaves the middle
// alone: "src/a.txt", with its quotes and trailing comma becomes src/a.txt. A token made only of
// such characters becomes empty.
std::string_view trim_token(std::string_view token) {
  // From the front, scalar by scalar.
  std::size_t pos = 0;
  while (pos < token.size()) {
    std::size_t next = pos;
    if (!is_trimmed(unicode::next_scalar(token, next))) break;
    pos = next;
  }
  token.remove_prefix(pos);
  // From the back: find the start of the last scalar each time.
  while (!token.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For U+3000, stored as
    // E3 80 80, start moves back two bytes, so the character is tested and removed whole.
    std::size_t start = token.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) --start;
    // next_scalar advances its argument, and start is still needed for the removal below.
    std::size_t probe = start;
    if (!is_trimmed(unicode::next_scalar(token, probe))) break;
    token.remove_suffix(token.size() - start);
  }
  return token;
}

// Lets a command given with its folder be recognised: C:\bin\rm gives rm. A token that ends in a
// separator gives an empty name, which is in no list.
std::string_view file_name_part(std::string_view token) {
  const std::size_t sep = token.find_last_of("/\\");
  return sep == std::string_view::npos ? token : token.substr(sep + 1);
}

// Expects a lower-case name without folders. No value means the word is not a known file command;
// copy words start as Read, and the caller raises their last path to Write.
std::optional<permissions::PathAccessOp> word_access(std::string_view word) {
  if (listed(word, kDeleteWords)) return permissions::PathAccessOp::Delete;
  if (listed(word, kWriteWords)) return permissions::PathAccessOp::Write;
  if (listed(word, kReadWords) || listed(word, kCopyWords)) return permissions::PathAccessOp::Read;
  return std::nullopt;
}

// Counts characters, not bytes, so the cut never lands inside a UTF-8 sequence. Shorter text comes
// back whole.
std::string cut_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)unicode::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

std::string display(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.native()); }

std::string_view scope_prefix(permissions::PathAccessOp access) {
  switch (access) {
    case permissions::PathAccessOp::Read:
      return "path:";
    case permissions::PathAccessOp::Write:
      return "pathwrite:";
    case permissions::PathAccessOp::Delete:
      return "pathdelete:";
  }
  return "path:";
}

}  // namespace

// Dropping quotes and backticks makes spellings of one command equal: Remove-Item
// "C:\Windows\Temp" becomes remove-item c:\windows\temp, which contains the first pattern.
std::optional<std::string_view> dangerous_command_refusal(std::string_view command) {
  std::string normalised;
  for (char c : unicode::to_lower(command)) {
    if (c != '"' && c != '\'' && c != '`') normalised.push_back(c);
  }
  for (const auto& [pattern, message] : kDangerousCommands) {
    if (normalised.find(pattern) != std::string::npos) return message;
  }
  return std::nullopt;
}

bool fetches_into_skill_folder(std::string_view command) {
  std::string text = unicode::ascii_lower(command);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // All three signs are needed together: a source, a fetching command and a skill folder. Naming a
  // skill folder alone, as in listing it, is not refused here.
  return contains_any(text, kSourceMarkers) && contains_any(text, kFetchCommands) && contains_any(text, kSkillFolders);
}

// Yields a path only for a token that looks like one. Relative results are joined to base but not
// normalised, so they can still hold "..".
std::optional<fs::path> command_token_to_path(std::string_view token, const fs::path& base) {
  const std::string_view rest = trim_token(token);
  // Options, URLs and command substitutions are not file paths.
  if (rest.empty() || rest.front() == '-' || rest.find("://") != std::string_view::npos || starts_with(rest, "$(")) {
    return std::nullopt;
  }
  struct HomeForm {
    std::string_view prefix;
    std::size_t skip;
  };
  // skip is the length of the prefix with its separator, for example 6 for $HOME/. It must cover
  // the separator, because joining a remainder that starts with a slash would discard the home
  // folder.
  static constexpr HomeForm kHomeForms[] = {
      {"~/", 2}, {"~\\", 2}, {"$HOME/", 6}, {"$HOME\\", 6}, {"$env:USERPROFILE/", 17}, {"$env:USERPROFILE\\", 17}};
  if (rest == "~") {
    fs::path home = platform::user_profile_dir();
    if (home.empty()) return std::nullopt;
    return home;
  }
  for (const auto& form : kHomeForms) {
    if (!starts_with(rest, form.prefix)) continue;
    fs::path home = platform::user_profile_dir();
    if (home.empty()) return std::nullopt;
    return home / fs::path(std::string(rest.substr(form.skip)));
  }
  const fs::path as_path{std::string(rest)};
  // The double backslash of a network path is tested as text, so it counts as absolute even where
  // the platform's path type does not see it so.
  if (as_path.is_absolute() || starts_with(rest, "\\\\")) return as_path;
  const std::size_t sep = rest.find_first_of("/\\");
  const std::string_view first = rest.substr(0, sep);
  // Without a separator, first is the whole token, so "." and ".." pass here while a bare word
  // such as build gives no path. src/a.cpp has a separator and becomes base/src/a.cpp.
  if (first == "." || first == ".." || sep != std::string_view::npos) return base / as_path;
  return std::nullopt;
}

// Two passes over the same tokens, one for redirections and path options, one for command words,
// so a path may be listed twice with different access. For gc a/b > c/d the result is c/d Write,
// then a/b Read and c/d Read.
std::vector<PathCandidate> command_path_candidates(std::string_view command, const fs::path& base) {
  const auto tokens = tokens_of(command);
  std::vector<PathCandidate> out;
  auto add = [&](std::string_view token, permissions::PathAccessOp access) {
    if (auto path = command_token_to_path(token, base)) out.push_back({std::move(*path), access});
  };

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string lower = unicode::ascii_lower(tokens[i]);
    if (lower == ">" || lower == ">>" || lower == "2>" || lower == "2>>") {
      if (i + 1 < tokens.size()) add(tokens[++i], permissions::PathAccessOp::Write);
    } else if (lower == "-path" || lower == "-filepath" || lower == "-literalpath") {
      // The command word is not looked at in this pass, hence Read; remove-item -Path src/x also
      // gets its Delete entry from the second pass.
      if (i + 1 < tokens.size()) add(tokens[++i], permissions::PathAccessOp::Read);
    } else if (starts_with(tokens[i], ">>")) {
      // Must be tested before the single sign, which would leave a ">" in front of the target.
      add(tokens[i].substr(2), permissions::PathAccessOp::Write);
    } else if (starts_with(tokens[i], ">")) {
      add(tokens[i].substr(1), permissions::PathAccessOp::Write);
    }
  }

  std::size_t i = 0;
  while (i < tokens.size()) {
    if (is_separator(tokens[i])) {
      ++i;
      continue;
    }
    const std::string word = unicode::ascii_lower(file_name_part(tokens[i]));
    const auto access = word_access(word);
    ++i;
    // Moves on by one token, not to the next separator, so a command word standing behind other
    // words is still found.
    if (!access) continue;
    const std::size_t first = out.size();
    for (; i < tokens.size() && !is_separator(tokens[i]); ++i) add(tokens[i], *access);
    // In copy-item a/x b/y, a/x stays Read and b/y becomes Write. The size test keeps a command
    // that added no path from altering an earlier command's entry.
    if (listed(word, kCopyWords) && out.size() > first) out.back().access = permissions::PathAccessOp::Write;
  }
  return out;
}

// Having no PowerShell host at all also counts as Bash.
CommandShell running_command_shell() {
  const auto host = platform::cached_powershell_executable();
  return !host || host->edition == platform::PowerShellEdition::Bash ? CommandShell::Bash
                                                                     : CommandShell::PowerShell;
}

namespace {

// A path of a bash command that only the run can tell, judged as one outside every grant.
PermissionCheck unknown_path_decision(const BashPathCandidate& candidate, run::PermissionMode mode) {
  switch (mode) {
    case run::PermissionMode::FullAccess:
      // No objection; the caller goes on to the next candidate.
      return std::nullopt;
    case run::PermissionMode::Plan:
      return PermissionDeny{"Plan 模式禁止访问运行前无法确定的路径：" + candidate.word,
                            PermissionReason::capability()};
    case run::PermissionMode::DontAsk:
      return PermissionDeny{"DontAsk 模式禁止访问运行前无法确定的路径：" + candidate.word,
                            PermissionReason::capability()};
    case run::PermissionMode::Default:
    case run::PermissionMode::AcceptEdits:
      break;
  }
  // Nothing to remember: no folder can be granted for a path nobody knows yet.
  return PermissionAsk{.message = "命令中的路径在运行前无法确定，需要用户确认：" + candidate.word,
                       .suggestions = {"仅本次允许", "拒绝"},
                       .remember_options = {},
                       .default_destination = std::nullopt,
                       .reason = PermissionReason::capability(),
                       .path_auth_scope = std::nullopt};
}

}  // namespace

// Both pointers may be null. Refusals come before the store is asked, so a stored approval cannot
// lift them, and a path that needs a question returns before the store as well.
PermissionCheck check_command_permission(std::string_view command, const CapabilityContext* capability,
                                         const permissions::PermissionStore* store, CommandShell shell) {
  if (auto refusal = dangerous_command_refusal(command)) {
    return PermissionDeny{std::string(*refusal), PermissionReason::other("dangerous_pattern")};
  }
  if (fetches_into_skill_folder(command)) {
    return PermissionDeny{std::string(kSkillFolderRefusal), PermissionReason::other("auto_loaded_skill_directory")};
  }
  if (capability && capability->effective_root()) {
    const PathPermissionContext context = effective_path_context(*capability);
    std::vector<BashPathCandidate> candidates;
    if (shell == CommandShell::Bash) {
      const fs::path home = platform::user_profile_dir();
      candidates = bash_command_path_candidates(command, *capability->effective_root(),
                                                home.empty() ? std::nullopt : std::optional(home));
    } else {
      // These candidates always have a path, so the word, used only in messages about unknown
      // paths, stays empty.
      for (auto& c : command_path_candidates(command, *capability->effective_root()))
        candidates.push_back({std::move(c.path), c.access, {}});
    }
    for (const auto& candidate : candidates) {
      if (!candidate.path) {
        // The kernel holds the command to the folders the mode allows whatever its words turn into at
        // run time, so a path nobody can know yet needs no card.
        if (platform::write_confinement_available()) continue;
        PermissionCheck unknown = unknown_path_decision(candidate, context.mode);
        if (unknown) return unknown;
        continue;
      }
      // The access check, the message and the remembered scope all use this one form of the path.
      const fs::path path = canonical_or_unchanged(*candidate.path);
      auto decision = check_path_access(path, candidate.access, context);
      if (decision.kind == PathAccessDecision::Kind::Allow) continue;
      if (decision.kind == PathAccessDecision::Kind::Deny) {
        return PermissionDeny{std::move(decision.reason), PermissionReason::capability()};
      }
      // The card names every path its one-time approval opens, not only this first one.
      std::string message = std::move(decision.reason);
      if (shell == CommandShell::Bash) message += one_time_openings_text(one_time_openings(command, *capability), path);
      // The scope is the access prefix followed by the granted folder, so approval of a write is
      // remembered as pathwrite: and that folder, apart from reads and deletes.
      return path_permission_ask(std::move(message),
                                 std::string(scope_prefix(candidate.access)) + display(granted_directory(path)));
    }
  }
  if (store) {
    if (auto decision = store->query_command_decision(command)) {
      if (*decision == PermissionDecision::Allow || *decision == PermissionDecision::AlwaysAllow) {
        return PermissionAllow{std::nullopt, PermissionReason::stored_policy()};
      }
      // Any stored decision other than the two allowing ones denies; the message quotes at most 80
      // characters of the command.
      return PermissionDeny{"Command blocked by stored CommandPattern policy: " + cut_chars(command, 80),
                            PermissionReason::stored_policy()};
    }
  }
  return std::nullopt;
}

// A missing or non-string command is judged as an empty one instead of throwing. The context keeps
// ownership of the capability and the store, which are lent for this call.
PermissionCheck check_powershell_command_permission(const nlohmann::json& input, const ToolExecutionContext& context) {
  std::string command;
  if (input.is_object()) {
    if (auto member = input.find("command"); member != input.end() && member->is_string()) {
      command = member->get<std::string>();
    }
  }
  return check_command_permission(command, context.capability_context.get(), context.permission_store.get(),
                                  running_command_shell());
}

}  // namespace tarvo::runtime::tools::builtin
