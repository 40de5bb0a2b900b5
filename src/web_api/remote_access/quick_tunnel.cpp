#include "web_api/remote_access/quick_tunnel.h"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "common/web_url.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime/managed_runtimes/ensure.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "web_api/remote_access/remote_access_texts.h"
#include "web_api/managed_runtimes/runtime_download_reporter.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"

namespace tarvo::web_api {

namespace deps = runtime::managed_runtimes;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* kNoAddress = "cloudflared 未返回临时访问地址";
constexpr const char* kAddressTimeout = "等待 Cloudflare 临时地址超时";
constexpr const char* kMissingAfterInstall = "托管运行时缺少 cloudflared，请联系管理员更新 runtime-manifest";
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool cuts_candidate(char32_t c) { return c == '"' || c == '\'' || c == '|' || unicode::is_white_space(c); }

// Lines of the tunnel program's error output, read without blocking a thread.
class TunnelOutput {
 public:
  TunnelOutput(asio::any_io_executor ex, int fd) : pipe_(ex, fd) {}

  // The next line without "\n" (and a "\r" before it); none at the end of the output.
  async::Task<Result<std::optional<std::string>>> next_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!unicode::is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
        co_return std::optional<std::string>(std::move(line));
      }
      if (buffer_.size() > kMaxLineBytes)
        co_return fail("line exceeds " + std::to_string(kMaxLineBytes) + " bytes");
      const std::size_t n = co_await read_some();
      if (error_) {
        if (error_ == asio::error::eof) {
          if (buffer_.empty()) co_return std::optional<std::string>();
          std::string line = std::move(buffer_);
          buffer_.clear();
          if (!unicode::is_valid_utf8(line)) co_return fail("stream did not contain valid UTF-8");
          co_return std::optional<std::string>(std::move(line));
        }
        co_return fail(error_.message());
      }
      buffer_.append(chunk_.data(), n);
    }
  }

  // Reads and drops everything up to the end of the output or the first error.
  async::Task<void> drain() {
    buffer_.clear();
    for (;;) {
      (void)co_await read_some();
      if (error_) co_return;
    }
  }

 private:
  async::Task<std::size_t> read_some() {
    error_.clear();
    const std::size_t n = co_await pipe_.async_read_some(asio::buffer(chunk_),
                                                         asio::redirect_error(asio::use_awaitable, error_));
    // A read aborted by the caller (the address deadline) ends the wait as an abort, not as output.
    if (error_ == asio::error::operation_aborted) async::throw_aborted();
    co_return n;
  }

  asio::posix::stream_descriptor pipe_;
  std::array<char, 4096> chunk_{};
  std::string buffer_;
  boost::system::error_code error_;
};

async::Task<Result<std::string>> read_quick_tunnel_url(std::shared_ptr<TunnelOutput> output) {
  for (;;) {
    auto line = co_await output->next_line();
    if (!line) co_return fail(line.error());
    if (!*line) co_return fail(kNoAddress);
    if (auto origin = quick_tunnel_origin_from_line(**line)) {
      auto ex = co_await asio::this_coro::executor;
      async::spawn(ex, [output]() -> async::Task<void> { co_await output->drain(); });
      co_return *origin;
    }
  }
}

// The child killed unless it has ended; the handle then goes.
void kill_unless_ended(platform::Child& child) {
  auto ended = child.try_wait();
  if (ended && *ended) return;
  (void)child.kill_tree();
}

std::string install_failure(const deps::RuntimeManagerError& error) {
  return remote_access_install_failure_text(error);
}

}  // namespace

QuickTunnelSettings default_quick_tunnel_settings() {
  QuickTunnelSettings settings;
  settings.program_override = [] { return platform::env_var("TARVO_CLOUDFLARED_PATH"); };
  return settings;
}

std::optional<std::string> quick_tunnel_origin_from_line(std::string_view line) {
  const auto start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < line.size()) {
    std::size_t next = end;
    const char32_t c = unicode::next_scalar(line, next);
    if (cuts_candidate(c)) break;
    end = next;
  }
  std::string_view candidate = line.substr(start, end - start);
  while (!candidate.empty() &&
         (candidate.back() == ',' || candidate.back() == '/' || candidate.back() == ';'))
    candidate.remove_suffix(1);
  auto url = parse_web_url(candidate);
  if (!url || url->scheme != "https") return std::nullopt;
  if (url->host.size() < kQuickTunnelDomainSuffix.size() ||
      url->host.compare(url->host.size() - kQuickTunnelDomainSuffix.size(), kQuickTunnelDomainSuffix.size(),
                        kQuickTunnelDomainSuffix) != 0)
    return std::nullopt;
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  return url->origin();
}

std::optional<std::string> managed_cloudflared_path(const deps::ManagedRuntimeManager& manager) {
  auto install = deps::resolve_managed_runtime_install(manager.bundle_dir());
  if (!install) return std::nullopt;
  const auto& relative =
      deps::runtime_relative_paths(deps::resolve_runtime_platform(manager.layout().platform));
  const fs::path python_relative(relative.python);
  fs::path root = install->paths.python;
  for (auto it = python_relative.begin(); it != python_relative.end(); ++it) {
    if (!root.has_relative_path()) return std::nullopt;
    root = root.parent_path();
  }
  if (root.empty()) return std::nullopt;
  const fs::path program = root / relative.cloudflared;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(program, ec))) return std::nullopt;
  return program.string();
}

std::optional<std::string> find_cloudflared_blocking(const QuickTunnelSettings& settings,
                                                     const deps::ManagedRuntimeManager* manager) {
  std::vector<std::string> candidates;
  if (settings.program_override) {
    if (auto given = settings.program_override()) candidates.push_back(*given);
  }
  if (manager) {
    if (auto managed = managed_cloudflared_path(*manager)) candidates.push_back(*managed);
  }
  candidates.insert(candidates.end(), settings.fixed_candidates.begin(), settings.fixed_candidates.end());
  for (const auto& candidate : candidates) {
    auto child = platform::Command(candidate)
                     .arg("--version")
                     .set_stdin(platform::Stdio::discard)
                     .set_stdout(platform::Stdio::discard)
                     .set_stderr(platform::Stdio::discard)
                     .spawn();
    if (!child) continue;
    auto ended = child->wait_for(settings.probe_limit);
    if (ended && *ended && (*ended)->success()) return candidate;
    if (ended && !*ended) {
      // Still running: a probe that hangs must not hold every status request.
      (void)child->kill_tree();
      (void)child->wait();
    }
  }
  return std::nullopt;
}

async::Task<std::optional<std::string>> find_cloudflared(std::shared_ptr<WebServerState> state,
                                                         QuickTunnelSettings settings) {
  std::shared_ptr<deps::ManagedRuntimeManager> manager =
      state->api ? runtime_slots(*state->api).runtime_manager : nullptr;
  auto probe = [settings, manager] { return find_cloudflared_blocking(settings, manager.get()); };
  auto found = co_await async::run_blocking(std::move(probe));
  if (!found) co_return std::nullopt;
  co_return *found;
}

async::Task<Result<std::string>> ensure_cloudflared(std::shared_ptr<WebServerState> state,
                                                    QuickTunnelSettings settings) {
  if (auto found = co_await find_cloudflared(state, settings)) co_return *found;

  std::shared_ptr<WebApiState> api = state->api;
  if (!api || !runtime_slots(*api).runtime_operation || !runtime_slots(*api).runtime_status)
    co_return fail(install_failure(deps::RuntimeManagerError::manifest_not_configured()));
  const std::string id = "quick-tunnel-cloudflared-" + new_uuid_v4_text();
  auto begun = begin_runtime_operation(*runtime_slots(*api).runtime_operation, id);
  if (!begun) co_return fail(install_failure(begun.error()));
  auto lease = std::make_shared<RuntimeOperationLease>(runtime_slots(*api).runtime_operation, id, *begun);

  const HostEventSender events = state->host_events;
  std::shared_ptr<ManagedRuntimeStatus> status = runtime_slots(*api).runtime_status;
  const std::uint8_t attempts = settings.install_attempts;
  emit_runtime_download_progress(events, *status, id, "starting", 0, std::nullopt, 1, attempts, false,
                                 std::nullopt);

  std::shared_ptr<deps::ManagedRuntimeManager> manager = runtime_slots(*api).runtime_manager;
  deps::RuntimeDownloadOptions options;
  options.cancel_flag = *begun;
  options.reporter = std::make_shared<WebRuntimeDownloadReporter>(id, events, status);
  options.base_delay_ms = settings.install_first_delay_ms;
  options.max_delay_ms = settings.install_max_delay_ms;
  options.max_attempts = attempts;
  struct Installed {
    tl::expected<deps::RuntimeInstallOutcome, deps::RuntimeManagerError> outcome;
    bool ready = false;
  };
  // The work keeps its share of the lease, so the slot stays taken until the install itself has ended.
  auto work = [manager, options, lease]() -> Installed {
    if (!manager)
      return Installed{tl::unexpected(deps::RuntimeManagerError::manifest_not_configured()), false};
    Installed done{deps::reinstall_managed_runtime(*manager, options), false};
    done.ready = deps::is_managed_runtime_ready(manager->layout());
    return done;
  };
  auto ran = co_await async::run_blocking(std::move(work));
  lease->release();

  std::optional<std::string> failure;
  if (!ran)
    failure = ran.error().message();
  else if (!ran->outcome)
    failure = ran->outcome.error().message();
  if (failure) {
    emit_runtime_download_progress(events, *status, id, "failed", 0, std::nullopt, 1, attempts, false,
                                   *failure);
    co_return fail("无法安装手机远程访问组件：" + *failure);
  }
  if (auto guard = status->state.lock()) (*guard)->core_ready = ran->ready;
  emit_runtime_download_progress(events, *status, id, "completed", 0, std::nullopt, 1, attempts, false,
                                 std::nullopt);
  if (auto found = co_await find_cloudflared(state, settings)) co_return *found;
  co_return fail(kMissingAfterInstall);
}

async::Task<Result<std::string>> launch_quick_tunnel(std::shared_ptr<WebServerState> state,
                                                     QuickTunnelSettings settings, std::string program,
                                                     std::string local_url) {
  state->remote_access_starting.store(true);
  auto child = platform::Command(program)
                   .args({"tunnel", "--url", local_url, "--no-autoupdate"})
                   .set_stdin(platform::Stdio::discard)
                   .set_stdout(platform::Stdio::discard)
                   .set_stderr(platform::Stdio::pipe)
                   .spawn();
  if (!child) {
    state->remote_access_starting.store(false);
    const auto& causes = child.error().causes();
    co_return fail("无法启动 cloudflared：" + (causes.empty() ? child.error().message() : causes.back()));
  }
  auto pipe = child->take_stderr();
  if (!pipe || !pipe->is_open()) {
    kill_unless_ended(*child);
    state->remote_access_starting.store(false);
    co_return fail("无法读取 cloudflared 启动输出");
  }
  auto ex = co_await asio::this_coro::executor;
  auto output = std::make_shared<TunnelOutput>(ex, static_cast<int>(pipe->release().value));
  auto reading = read_quick_tunnel_url(output);
  const async::Duration limit = settings.address_limit;
  async::Clock& clock = async::system_clock();
  auto origin = co_await async::with_timeout(std::move(reading), limit, clock);
  if (!origin) {
    kill_unless_ended(*child);
    state->remote_access_starting.store(false);
    if (async::is_timeout(origin.error())) co_return fail(kAddressTimeout);
    co_return fail(origin.error().message());
  }
  QuickTunnel tunnel;
  tunnel.process.emplace(std::move(*child));
  tunnel.public_origin = *origin;
  state->quick_tunnel = std::move(tunnel);  // a tunnel still held is dropped, and its process killed
  co_return *origin;
}

Result<bool> quick_tunnel_exited(QuickTunnel& tunnel) {
  if (!tunnel.process) return true;
  auto ended = tunnel.process->try_wait();
  if (!ended) return fail(ended.error());
  return ended->has_value();
}

async::Task<void> stop_quick_tunnel(std::shared_ptr<WebServerState> state, QuickTunnelSettings settings) {
  auto held = co_await state->quick_tunnel_mutex.lock();
  std::optional<QuickTunnel> tunnel = std::move(state->quick_tunnel);
  state->quick_tunnel.reset();
  if (tunnel && tunnel->process) {
    auto child = std::make_shared<platform::Child>(std::move(*tunnel->process));
    tunnel->process.reset();
    const auto limit = settings.stop_limit;
    auto ended = [child, limit] {
      auto seen = child->try_wait();
      if (!(seen && *seen)) {
        (void)child->kill_tree();
        (void)child->wait_for(limit);
      }
      return true;
    };
    (void)co_await async::run_blocking(std::move(ended));
  }
  state->remote_access_starting.store(false);
}

}  // namespace tarvo::web_api
