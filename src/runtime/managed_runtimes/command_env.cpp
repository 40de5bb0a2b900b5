#include "runtime/managed_runtimes/command_env.h"

#include <cstdlib>
#include <thread>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/process.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::runtime::dependencies::command_env";

std::string clean_text(std::string_view bytes) {
  return std::string(unicode::trim(unicode::to_valid_utf8_lossy(bytes)));
}

RuntimeHealthCheckError failed(const std::string& name, std::string detail) {
  return {RuntimeHealthCheckError::Kind::Failed, name, std::move(detail), 0};
}

}  // namespace

std::string compose_probe_path(const fs::path& folder, const std::optional<std::string>& inherited) {
  if (!inherited) return folder.string();
  // Compared as paths: a trailing separator or a "." component makes no difference.
  auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  const fs::path want = normal(folder);
  std::string out = folder.string();
  std::size_t start = 0;
  const std::string& p = *inherited;
  while (start <= p.size()) {
    std::size_t colon = p.find(':', start);
    std::string part = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (part.empty() || normal(part) != want) {
      out += ':';
      out += part;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

tl::expected<std::map<std::string, std::string>, RuntimeHealthCheckError> build_command_env(
    std::chrono::milliseconds timeout, const std::vector<RuntimeVersionProbe>& probes) {
  std::map<std::string, std::string> versions;
  for (const auto& probe : probes) {
    platform::Command cmd(probe.executable.string());
    cmd.arg("--version").set_stdout(platform::Stdio::pipe).set_stderr(platform::Stdio::pipe);
    const fs::path folder = probe.executable.parent_path();
    if (!folder.empty()) {
      const char* env_path = std::getenv("PATH");
      cmd.env("PATH", compose_probe_path(folder, env_path ? std::optional<std::string>(env_path) : std::nullopt));
      TLOG_DEBUG(kLogTarget, "[command_env] prepending managed runtime bin to PATH: bin_dir={} for tool={}",
                 folder.string(), probe.executable.string());
    }
    auto child = cmd.spawn();
    if (!child) {
      const auto& e = child.error();
      return tl::unexpected(failed(probe.name, e.causes().empty() ? e.message() : e.causes().back()));
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<platform::ExitStatus> status;
    for (;;) {
      auto polled = child->try_wait();
      if (!polled) return tl::unexpected(failed(probe.name, polled.error().full_text()));
      if (*polled) {
        status = **polled;
        break;
      }
      if (std::chrono::steady_clock::now() - started >= timeout) {
        (void)child->kill_tree();
        (void)child->wait();
        return tl::unexpected(RuntimeHealthCheckError{RuntimeHealthCheckError::Kind::TimedOut, probe.name, {},
                                                      static_cast<std::uint64_t>(timeout.count())});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto output = child->communicate();
    if (!output) return tl::unexpected(failed(probe.name, output.error().full_text()));
    if (!status->success()) {
      std::string detail = clean_text(output->err);
      if (detail.empty()) detail = "command exited with status exit code: " + std::to_string(status->code);
      return tl::unexpected(failed(probe.name, detail));
    }
    versions[probe.name] = clean_text(output->out);
  }
  return versions;
}

}  // namespace tarvo::runtime::managed_runtimes
