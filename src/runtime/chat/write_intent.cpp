/*
 * Decides which tool calls of a step aim at one of the requested files, judging from the call
 * arguments alone and running nothing. Calls of file-writing tools are matched by their path, and
 * shell commands by scanning the text for redirections and known writing words. Both the path
 * check and the redirection check go through path_names_target. The result holds call ids, so
 * calls sharing an id collapse into one entry.
 */
#include "runtime/chat/write_intent.h"

#include <array>
#include <optional>

#include "common/unicode.h"
#include "runtime/chat/safeguard.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

// The shell tool's name in conversations of older versions: no tool answers to it any more, but its calls
// still name the files they wrote.
constexpr std::string_view kOldShellTaskName = "ShellTask";

// Entries must be lower case, because marker_names looks for them in a lower-cased command.
constexpr std::array<std::string_view, 15> kWriteMarkers = {
    "tee ",        "set-content",  "out-file", "writefile", "writefilesync",
    "write_text",  "writealltext", "savefig",  "imsave",    "imwrite",
    "write_image", "write_pdf",    "to_excel", "to_csv",    ".save("};

std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Quotes are removed from each end independently, so an unclosed quote is stripped too.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

// The call's shell command: "command", else "cmd"; none when the value is not a string.
std::optional<std::string> command_of(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("command");
  // "cmd" is consulted when "command" is absent; a "command" that is present but not a string
  // yields nothing.
  if (it == arguments.end()) it = arguments.find("cmd");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Examines the word after each '>' and asks path_names_target whether it is the target. Both
// arguments are expected with forward slashes, as command_writes passes them.
bool redirects_to(std::string_view command, const std::string& target) {
  const std::vector<std::string> targets{target};
  std::size_t pos = 0;
  while ((pos = command.find('>', pos)) != std::string_view::npos) {
    std::string_view rest = command.substr(pos + 1);
    // The search resumes one character on, so for ">>" the second '>' is found again and leads to
    // the same path.
    ++pos;
    while (!rest.empty() && rest.front() == '>') rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
      rest.remove_prefix(1);
    // In "2>&1" the '&' introduces a file descriptor, not a file name.
    if (!rest.empty() && rest.front() == '&') continue;
    std::string_view path;
    if (!rest.empty() && is_quote(rest.front())) {
      const std::size_t close = rest.find(rest.front(), 1);
      // A quoted path runs to the matching quote, so spaces inside it are kept; without a closing
      // quote the rest of the command is taken. path_names_target strips the quotes.
      path = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else {
      // An unquoted path ends at white space or a shell operator: "> out.md; ls" gives "out.md".
      path = rest.substr(0, rest.find_first_of("\t\n\r &;<>|"));
    }
    if (!path.empty() && path_names_target(path, targets)) return true;
  }
  return false;
}

// Looks for the target between a marker and the end of its command segment. In "tee notes.md |
// cat" the segment after the marker is "notes.md ", so a target named only after the pipe is not
// matched through this marker.
bool marker_names(std::string_view command, std::string_view target) {
  const std::string lower = unicode::to_lower(command);
  const std::string lower_target = unicode::to_lower(target);
  for (std::string_view marker : kWriteMarkers) {
    std::size_t pos = 0;
    while ((pos = lower.find(marker, pos)) != std::string::npos) {
      const std::size_t start = pos + marker.size();
      const std::size_t end = lower.find_first_of("\n\r&;|", start);
      const std::string_view segment =
          std::string_view(lower).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (segment.find(lower_target) != std::string_view::npos) return true;
      // The search goes on right after the marker, not after the segment, so a second marker in
      // the same segment is seen as well.
      pos = start;
    }
  }
  return false;
}

bool command_writes(const std::string& command, const std::vector<std::string>& targets) {
  const std::string cmd = slashes(command);
  for (const auto& raw : targets) {
    const std::string target = slashes(raw);
    // This test is case-sensitive, so the lower-casing in marker_names loosens the match for
    // markers but not for the target's spelling.
    if (cmd.find(target) == std::string::npos) continue;
    if (redirects_to(cmd, target) || marker_names(cmd, target)) return true;
  }
  return false;
}

}  // namespace

bool path_names_target(std::string_view path, const std::vector<std::string>& targets) {
  const std::optional<std::string> relative = normalize_file_mention(path);
  const std::string cleaned = slashes(strip_quotes(unicode::trim(path)));
  for (const auto& raw : targets) {
    // The normalized mention is compared with the target as given, before any slash conversion.
    if (relative && *relative == raw) return true;
    const std::string target = slashes(raw);
    // The slash in front makes the suffix match whole path components: "/home/u/docs/a.md" names
    // "docs/a.md", while "/home/u/mydocs/a.md" does not.
    if (cleaned == target || cleaned.ends_with("/" + target)) return true;
  }
  return false;
}

std::set<std::string> detect_write_intent(const std::vector<llm::ToolCall>& calls,
                                          const std::vector<std::string>& targets) {
  std::set<std::string> marked;
  if (targets.empty()) return marked;
  for (const auto& call : calls) {
    if (tools::tool_has(call.name, &tools::ToolDescriptor::writes_files)) {
      // A file-writing tool is judged by "file_path" alone; without usable arguments the call
      // stays unmarked and is not tried as a shell command.
      if (!call.arguments.is_object()) continue;
      const auto it = call.arguments.find("file_path");
      if (it != call.arguments.end() && it->is_string() && path_names_target(it->get<std::string>(), targets))
        marked.insert(call.id);
    } else if (tools::tool_has(call.name, &tools::ToolDescriptor::runs_commands) ||
               call.name == kOldShellTaskName) {
      const auto command = command_of(call.arguments);
      if (command && command_writes(*command, targets)) marked.insert(call.id);
    }
  }
  return marked;
}

}  // namespace tarvo::runtime::chat
