#include "runtime/mcp/launch.h"

#include <atomic>
#include <cstdlib>

#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/tools/builtin/skill_command_env.h"

namespace tarvo::runtime::mcp {
namespace {

void append_scalar(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  out.append(text.substr(from, to - from));
}

// The scalar after a backslash, taken as it is; a backslash that ends the text stands for itself.
void append_escaped(std::string& out, std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) {
    out.push_back('\\');
    return;
  }
  std::size_t s = pos;
  unicode::next_scalar(text, pos);
  append_scalar(out, text, s, pos);
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> split_stdio_command(std::string_view text) {
  enum class Mode { Plain, Single, Double } mode = Mode::Plain;
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = unicode::next_scalar(text, pos);
    switch (mode) {
      case Mode::Plain:
        if (unicode::is_white_space(c)) {
          if (!word.empty()) words.push_back(std::move(word));
          word.clear();
        } else if (c == U'\\') {
          append_escaped(word, text, pos);
        } else if (c == U'\'') {
          mode = Mode::Single;
        } else if (c == U'"') {
          mode = Mode::Double;
        } else {
          append_scalar(word, text, start, pos);
        }
        break;
      case Mode::Single:
        if (c == U'\'') mode = Mode::Plain;
        else append_scalar(word, text, start, pos);
        break;
      case Mode::Double:
        if (c == U'"') {
          mode = Mode::Plain;
        } else if (c == U'\\') {
          append_escaped(word, text, pos);
        } else {
          append_scalar(word, text, start, pos);
        }
        break;
    }
  }
  if (mode != Mode::Plain) return tl::unexpected<std::string>("stdio endpoint command has an unterminated quote");
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return tl::unexpected<std::string>("stdio endpoint command is empty");
  return words;
}

tl::expected<std::string, std::string> expand_runtime_placeholders(
    std::string_view word, const managed_runtimes::ManagedRuntimeResolver* resolver) {
  static constexpr std::string_view kOpen = "${vostrand.";
  std::string out;
  std::string_view rest = word;
  for (;;) {
    auto at = rest.find(kOpen);
    if (at == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, at));
    auto close = rest.find('}', at + kOpen.size());
    if (close == std::string_view::npos)
      return tl::unexpected("invalid MCP stdio runtime placeholder: " + std::string(rest.substr(at)));
    std::string placeholder(rest.substr(at, close - at + 1));
    std::string_view name = rest.substr(at + kOpen.size(), close - at - kOpen.size());
    if (!resolver)
      return tl::unexpected("MCP stdio runtime placeholder " + placeholder + " requires a RuntimeResolver");
    auto paths = resolver->resolve();
    if (!paths) return tl::unexpected(paths.error().message());
    const std::filesystem::path* chosen = nullptr;
    if (name == "python") chosen = &paths->python;
    else if (name == "node") chosen = &paths->node;
    else if (name == "npm") chosen = &paths->npm;
    else if (name == "npx") chosen = &paths->npx;
    else if (name == "uv") chosen = &paths->uv;
    else if (name == "uvx") chosen = &paths->uvx;
    if (!chosen) return tl::unexpected("unknown MCP stdio runtime placeholder: " + placeholder);
    out.append(unicode::to_valid_utf8_lossy(chosen->string()));
    rest = rest.substr(close + 1);
  }
}

tl::expected<StdioLaunchPlan, std::string> plan_stdio_launch(const McpServerConfig& config, bool managed_runtime_enabled,
                                                              const managed_runtimes::ManagedRuntimeResolver* resolver) {
  auto words = split_stdio_command(config.endpoint);
  if (!words) return tl::unexpected(words.error());
  StdioLaunchPlan plan;
  for (const auto& w : *words) {
    auto expanded = expand_runtime_placeholders(w, resolver);
    if (!expanded) return tl::unexpected(expanded.error());
    plan.argv.push_back(std::move(*expanded));
  }
  if (managed_runtime_enabled && resolver) {
    auto env = tools::builtin::skill_command_env(*resolver);
    if (!env) return tl::unexpected(env.error().message());
    TLOG_DEBUG("app_lib::runtime::mcp", "[mcp] injecting managed runtime env for MCP server command: {}",
               plan.argv.front());
    for (auto& pair : *env) plan.env.push_back(pair);
  }
  plan.env.emplace_back("PYTHONIOENCODING", "utf-8");
  plan.env.emplace_back("PYTHONUTF8", "1");
  if (std::getenv("LANG") == nullptr) plan.env.emplace_back("LANG", "en_US.UTF-8");
  if (config.env_vars)
    for (const auto& [k, v] : *config.env_vars) plan.env.emplace_back(k, v);
  return plan;
}

tl::expected<platform::Child, std::string> launch_stdio_server(const McpServerConfig& config,
                                                               bool managed_runtime_enabled,
                                                               const managed_runtimes::ManagedRuntimeResolver* resolver) {
  auto plan = plan_stdio_launch(config, managed_runtime_enabled, resolver);
  if (!plan) return tl::unexpected(plan.error());
  platform::Command cmd(plan->argv.front());
  for (std::size_t i = 1; i < plan->argv.size(); ++i) cmd.arg(plan->argv[i]);
  for (auto& [k, v] : plan->env) cmd.env(k, v);
  // Its stderr is read by the connection: the last lines tell why a server ended.
  cmd.set_stdin(platform::Stdio::pipe).set_stdout(platform::Stdio::pipe).set_stderr(platform::Stdio::pipe);
  // Whatever the server starts (a worker it double-forks included) stays within reach of the stop and
  // ends with this program, however it ends.
  cmd.contain_descendants(true);
  auto child = cmd.spawn();
  if (!child) return tl::unexpected(child.error().message());
  if (!child->stdin_pipe()) return tl::unexpected<std::string>("failed to capture MCP server stdin");
  if (!child->stdout_pipe()) return tl::unexpected<std::string>("failed to capture MCP server stdout");
  return std::move(*child);
}

}  // namespace tarvo::runtime::mcp
