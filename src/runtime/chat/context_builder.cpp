/*
 * Writes the environment section of a system prompt and, separately, reads skill links out of
 * Markdown. For the section, the search path is probed for each program, hits under the managed
 * runtime's folder are dropped, and the resulting lines are joined with the folder, the platform
 * and one of three managed-runtime texts. The asynchronous entry runs that same rendering on a
 * blocking worker, because the probe touches the file system. Link reading parses the text into a
 * tree and brings each destination to one normal form before duplicates are removed. Neither path
 * keeps state between calls.
 */
#include "runtime/chat/context_builder.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <sys/stat.h>

#include <cmark-gfm.h>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/percent_coding.h"
#include "common/unicode.h"
#include "platform/environment.h"
#include "platform/os_name.h"

namespace tarvo::runtime::chat {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSectionHead = "\n\n[当前环境]\n";

constexpr std::string_view kProbeHead = "系统环境检测（未注入 Tarvo 托管运行时）:";

constexpr std::string_view kNoteEnabled =
    "用户明确说“用系统自带 / 我电脑上的 / "
    "不要用你自带”时，请直接使用这里检测到的系统绝对路径；不要在工具里用裸 "
    "`where node` / `Get-Command node` / `which node` 的第一条结果当系统路径，因为当前工具环境会优先看到 "
    "Tarvo "
    "托管运行时。确需复核时，只能验证这里列出的系统绝对路径，或过滤掉 Tarvo Runtime 路径后再判断。";
constexpr std::string_view kNoteDisabled =
    "当前默认就是系统环境；如果这里未发现对应命令，说明系统环境不可用，不要假设 Tarvo 托管运行时已注入。";

constexpr std::string_view kManagedDisabled =
    "Tarvo 托管运行时：已关闭（默认使用系统环境）\n规则:\n1. 本地 Bash / PowerShell / Skill / MCP "
    "子进程不会注入 Tarvo 托管运行时。\n2. 裸 `node`、`npm`、`npx`、`python`、`python3`、`uv`、`uvx` "
    "来自系统 "
    "PATH；如系统环境检测未发现对应命令，需要说明系统环境不可用。\n3. 工具没有 `runtime_env` "
    "参数，不要在工具调用里传这个字段。";
constexpr std::string_view kManagedMissing =
    "Tarvo 托管运行时：已开启，但当前没有检测到可用的 Tarvo Runtime。\n当前不要假设裸 `node` / `python` / "
    "`uv` "
    "已经命中 Tarvo 托管运行时；如系统环境检测可用，可按用户意图使用系统环境。";
// Holds fourteen "{}" places, matched purely by order with the list in managed_block. Adding,
// removing or moving one here needs the same change there, or later values land in the wrong
// sentence.
constexpr std::string_view kManagedRules =
    "Tarvo 托管运行时：已开启（默认优先）\nRuntime 当前目录: {}\nPython: {}\nNode: {}\nnpm: {}\nnpx: {}\nuv: "
    "{}\nuvx: {}\nNode 全局包目录: {}\nNode 命令目录: {}\n\n规则:\n1. Bash / PowerShell / Skill / MCP "
    "本地子进程默认会把 Tarvo 托管运行时放到 PATH 前面；普通任务直接使用裸 "
    "`node`、`npm`、`npx`、`{}`、`uv`、`uvx` "
    "即可命中上面的 Runtime。\n2. 不要为了使用默认 Runtime "
    "而手写上面这些可执行文件的绝对路径；这些路径主要用于诊断、核对和故障说明。\n3. 工具没有 `runtime_env` "
    "参数，不要在工具调用里传这个字段。\n4. 用户明确要求系统 Node / Python / npm / uv "
    "时，直接使用上方“系统环境检测”里的系统绝对路径验证和执行；不要先运行裸 `node` / `python` / `where node` "
    "/ "
    "`Get-Command node` 来判断系统环境，因为这些会优先命中 Tarvo "
    "托管运行时。系统环境未发现时说明不可用，不要静默切回 Tarvo 托管运行时。\n5. 安装第三方 Python "
    "包使用以下模板（替换包名即可）：\n\n   {}\n\n6. 禁止使用 --system / 裸 pip / python -m pip / pip "
    "install "
    "后省略 --python。\n7. uv 装包是幂等的：已安装的包会秒过（< "
    "1s），不会重复下载，所以可以放心在每次需要时直接调用上述模板。\n8. "
    "安装第三方 Node 包使用以下模板（替换包名即可），不要安装到当前工作目录：\n\n   {}\n\n9. 检查或 require "
    "Runtime "
    "Node 全局包时，直接使用裸 node；NODE_PATH 已由工具环境注入：\n\n   {}\n\n10. 已安装的 Node CLI "
    "可直接用命令名执行，例如：\n\n   {}\n\n   不要用 npx 运行已安装的包；npx "
    "只在需要临时执行未安装包时使用。";

constexpr std::string_view kPythonInstallTemplate = "uv pip install <包名> --python {} --quiet";
constexpr std::string_view kNodeInstallTemplate = "npm install -g <包名> --silent";
constexpr std::string_view kNodeCheckTemplate = "node -e \"require('<包名>'); console.log('ok')\"";
constexpr std::string_view kCliTemplate = "命令名 <参数>";

constexpr std::string_view kSkillLinkPrefix = "skill_id:";
constexpr std::size_t kProbeLineMaxPaths = 3;

// Puts the values into the "{}" places in order.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t pos = 0;;) {
    const std::size_t at = text.find("{}", pos);
    // When the values run out, the rest of the text is copied as it is, with its "{}" still in it;
    // surplus values are ignored. Inserted values are not scanned again, so a path containing "{}"
    // cannot take up the next value.
    if (at == std::string_view::npos || value == values.end()) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, at - pos);
    out += *value++;
    pos = at + 2;
  }
}

std::string display(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.native()); }

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program passes. The type check is needed because
  // folders normally carry execute bits too, and any one of the three bits is enough, whether or
  // not this process may run the file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> split_posix_path_list(std::string_view value) {
  std::vector<std::string> out;
  // Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and an empty value gives one empty
  // entry. The probe is what skips them.
  for (std::size_t pos = 0; pos <= value.size();) {
    std::size_t colon = value.find(':', pos);
    if (colon == std::string_view::npos) colon = value.size();
    out.emplace_back(value.substr(pos, colon - pos));
    pos = colon + 1;
  }
  return out;
}

// Keeps the spelling that came first. As same_path ignores ASCII case, "/opt/Node" is dropped once
// "/opt/node" is listed, even on a file system that tells them apart.
void push_unique(std::vector<fs::path>& list, const fs::path& path) {
  for (const fs::path& p : list) {
    if (same_path(p, path)) return;
  }
  list.push_back(path);
}

// Goes two levels up from npm: "/r/node/bin/npm" gives "/r/node". An empty path, a bare "npm" or
// "/npm" has no such folder, and "node" under the current folder is used instead.
fs::path node_command_folder(const ManagedRuntimePaths& paths) {
  const fs::path bin = paths.npm.parent_path();
  if (!bin.empty() && bin.has_relative_path()) {
    const fs::path up = bin.parent_path();
    if (!up.empty()) return up;
  }
  return paths.current_dir / "node";
}

std::string managed_block(const RuntimeEnvironmentInput& input) {
  // The switch is tested before the paths, so a runtime that is present but turned off is still
  // described as off.
  if (!input.managed_runtime_enabled) return std::string(kManagedDisabled);
  if (!input.managed_runtime) return std::string(kManagedMissing);
  const ManagedRuntimePaths& m = *input.managed_runtime;
  const fs::path command_folder = node_command_folder(m);
  const std::string python_install = fill(kPythonInstallTemplate, {"python"});
  // The views in this list point into temporary strings, which live until the end of the full
  // expression; fill returns its own string, so nothing refers to them afterwards.
  return fill(kManagedRules, {display(m.current_dir), display(m.python), display(m.node), display(m.npm),
                              display(m.npx), display(m.uv), display(m.uvx),
                              display(command_folder / "node_modules"), display(command_folder), "python",
                              python_install, kNodeInstallTemplate, kNodeCheckTemplate, kCliTemplate});
}

// Brings a destination to one form, so that different spellings of a path compare equal.
// "skill_id:c%3A%5Cskills%5Ca%2F" decodes to "c:\skills\a/", gets forward slashes, loses the last
// one and ends as "C:/skills/a".
std::optional<std::string> skill_id_of(std::string_view destination) {
  if (destination.substr(0, kSkillLinkPrefix.size()) != kSkillLinkPrefix) return std::nullopt;
  const std::string_view trimmed = unicode::trim(destination.substr(kSkillLinkPrefix.size()));
  std::string id = *percent_decode(trimmed);
  if (!unicode::is_valid_utf8(id)) id = std::string(trimmed);
  std::replace(id.begin(), id.end(), '\\', '/');
  while (!id.empty() && id.back() == '/') id.pop_back();
  // Trailing slashes are gone by now, so a bare "/" has become empty and is refused here. The test
  // also makes reading id[0] below valid.
  if (id.empty() || id.find('\0') != std::string::npos) return std::nullopt;
  // Requires the slash after the colon, so "C:" and the relative form "C:a" are refused. "C:/" is
  // refused too, having lost its slash above.
  const bool drive = id.size() >= 3 && ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z')) &&
                     id[1] == ':' && id[2] == '/';
  if (id[0] != '/' && !drive) return std::nullopt;
  if (drive && id[0] >= 'a' && id[0] <= 'z') id[0] = static_cast<char>(id[0] - 'a' + 'A');
  return id;
}

}  // namespace

// Meant for comparison, not for opening files: case is lost, and different invalid byte sequences
// can become the same text. Only ASCII letters are folded, so accented letters that differ in case
// stay different.
std::string normalize_path_for_compare(const fs::path& path) {
  std::string text = unicode::to_valid_utf8_lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return normalize_path_for_compare(a) == normalize_path_for_compare(b);
}

// Quotes switch the state and are themselves dropped: "C:\a;b";D:\c gives C:\a;b and D:\c. An
// unclosed quote makes the rest of the value one entry, and empty entries are kept.
std::vector<std::string> split_windows_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      // A string that has been moved from holds an unspecified value, so it must be cleared before
      // the next entry is gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> windows_candidate_file_names(std::string_view name,
                                                      const std::optional<std::string>& pathext) {
  std::vector<std::string> out{std::string(name)};
  std::set<std::string> seen{unicode::ascii_lower(name)};
  // A name that already has an extension is tried only as written.
  if (fs::path(std::string(name)).has_extension()) return out;
  const std::string value = pathext.value_or(".COM;.EXE;.BAT;.CMD");
  for (std::size_t pos = 0; pos <= value.size();) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string::npos) semi = value.size();
    std::string piece(unicode::trim(std::string_view(value).substr(pos, semi - pos)));
    pos = semi + 1;
    if (piece.empty()) continue;
    // Accepts entries without a dot. For "node" and ".EXE;cmd;.exe" the result is node, node.EXE
    // and node.cmd; the last entry repeats the first apart from case.
    if (piece.front() != '.') piece.insert(piece.begin(), '.');
    std::string candidate = std::string(name) + piece;
    if (seen.insert(unicode::ascii_lower(candidate)).second) out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<fs::path> probe_system_program(const std::vector<std::string>& candidate_names,
                                           const std::optional<fs::path>& managed_folder,
                                           const std::optional<std::string>& search_path) {
  // A given search path wins even when it is empty; the environment is read only when none is
  // given. With neither, the result is empty and the line reports the program as not found.
  const std::optional<std::string> value = search_path ? search_path : platform::env_var_bytes("PATH");
  if (!value) return {};
  const std::vector<std::string> folders = split_posix_path_list(*value);
  const std::optional<std::string> managed_prefix =
      managed_folder ? std::optional(normalize_path_for_compare(*managed_folder)) : std::nullopt;
  std::vector<fs::path> found;
  // Names form the outer loop, so name order outranks folder order. With python3 in /a, python in
  // /b and the path "/a:/b", the result is /b/python, then /a/python3.
  for (const std::string& name : candidate_names) {
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;  // an empty entry means the current folder, which is no system path
      const fs::path candidate = fs::path(folder) / name;
      if (!is_executable_file(candidate)) continue;
      // rfind with position 0 can match only at the start, which makes this a prefix test. Both
      // sides are normalized, so case and slash style do not matter.
      if (managed_prefix && normalize_path_for_compare(candidate).rfind(*managed_prefix, 0) == 0) continue;
      push_unique(found, candidate);
    }
  }
  return found;
}

std::string format_probe_line(std::string_view label, const std::vector<fs::path>& paths) {
  std::string line = "- " + std::string(label) + ": ";
  if (paths.empty()) return line + "未发现";
  for (std::size_t i = 0; i < paths.size() && i < kProbeLineMaxPaths; ++i) {
    if (i > 0) line += "; ";
    line += display(paths[i]);
  }
  // Exactly three paths get no ellipsis; it appears from the fourth on.
  if (paths.size() > kProbeLineMaxPaths) line += "; ...";
  return line;
}

std::string render_runtime_environment_info(const RuntimeEnvironmentInput& input) {
  const std::string folder_line =
      input.connected_folder
          ? fill("已连接目录: {} ({})", {input.connected_folder->first, input.connected_folder->second})
          : fill("工作目录: {}", {input.working_folder});
  const std::string platform_line = fill("Platform: {}", {platform::kOsName});

  // Depends on the paths alone, not on the enabled switch, so managed programs stay out of the
  // system list even while the runtime is turned off.
  const std::optional<fs::path> managed_folder =
      input.managed_runtime ? std::optional(input.managed_runtime->current_dir) : std::nullopt;
  // Each probe with its line label (the first name); "python3" stands in for the Windows launcher "py".
  const std::vector<std::vector<std::string>> probes = {{"node"}, {"npm"}, {"npx"}, {"python", "python3"},
                                                        {"uv"},   {"uvx"}};
  std::string probe_block(kProbeHead);
  for (const auto& names : probes) {
    probe_block += '\n';
    probe_block +=
        format_probe_line(names.front(), probe_system_program(names, managed_folder, input.search_path));
  }
  probe_block += "\n说明: ";
  probe_block += input.managed_runtime_enabled ? kNoteEnabled : kNoteDisabled;

  std::string section(kSectionHead);
  // The probe must come before the managed block, whose rules send the reader to the system paths
  // "above".
  section += folder_line + "\n" + platform_line + "\n" + probe_block + "\n" + managed_block(input);
  return section;
}

async::Task<std::string> build_runtime_environment_info(RuntimeEnvironmentInput input) {
  // The worker gets its own copy, because input is needed again below if the pool refuses the
  // work; moving it into the lambda would leave the fallback with emptied fields.
  auto work = [input] { return render_runtime_environment_info(input); };
  Result<std::string> section = co_await async::run_blocking(std::move(work));
  // The pool only fails to run work while the runtime stops; the section is still owed then.
  if (!section) co_return render_runtime_environment_info(input);
  co_return std::move(*section);
}

std::vector<std::string> extract_skill_ids(std::string_view markdown) {
  std::vector<std::string> ids;
  cmark_node* document = cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
  if (document == nullptr) return ids;
  std::set<std::string> seen;
  cmark_iter* iter = cmark_iter_new(document);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    // A link is visited on entering and on leaving, so only the first visit counts. Working on the
    // parsed tree also means that link syntax inside code is not picked up, while reference-style
    // links are.
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_LINK) continue;
    const char* url = cmark_node_get_url(node);
    if (url == nullptr) continue;
    // insert copies the id into the set first, so moving it into the result afterwards is fine.
    if (auto id = skill_id_of(url); id && seen.insert(*id).second) ids.push_back(std::move(*id));
  }
  // The iterator refers to the tree, so it is released first; ids holds its own strings and
  // outlives both.
  cmark_iter_free(iter);
  cmark_node_free(document);
  return ids;
}

}  // namespace tarvo::runtime::chat
