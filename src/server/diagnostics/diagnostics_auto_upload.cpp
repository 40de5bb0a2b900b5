#include "server/diagnostics/diagnostics_auto_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::diagnostics {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::diagnostics";

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Reads from `start` to the end of the file (whatever its size now); false on a read error.
bool read_from(int fd, std::uint64_t start, std::string& out) {
  out.clear();
  char buffer[1 << 16];
  auto at = static_cast<off_t>(start);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

DiagWatermark read_diag_watermark(const fs::path& log_root) {
  const std::string text = read_text_or_empty(log_root / kWatermarkFileName);
  const json value = json::parse(text, nullptr, false);
  DiagWatermark out;
  if (!value.is_object()) return {};
  // A member of the wrong type makes the whole file invalid: the defaults.
  // Offsets are whole non-negative numbers, the others texts.
  auto member = [&](const char* key, auto& field) {
    auto it = value.find(key);
    if (it == value.end()) return true;
    using Field = std::decay_t<decltype(field)>;
    if (std::is_same_v<Field, std::string> ? !it->is_string() : !it->is_number_unsigned()) return false;
    field = it->get<Field>();
    return true;
  };
  if (!member("vostrand_log_offset", out.vostrand_log_offset) ||
      !member("metrics_jsonl_offset", out.metrics_jsonl_offset) ||
      !member("last_upload_at", out.last_upload_at) || !member("vostrand_log_file", out.vostrand_log_file))
    return {};
  return out;
}

std::string diag_watermark_text(const DiagWatermark& w) {
  ordered_json out = ordered_json::object();
  out["vostrand_log_offset"] = w.vostrand_log_offset;
  out["metrics_jsonl_offset"] = w.metrics_jsonl_offset;
  out["last_upload_at"] = w.last_upload_at;
  out["vostrand_log_file"] = w.vostrand_log_file;
  return out.dump(2);
}

tl::expected<void, std::string> write_diag_watermark(const fs::path& log_root,
                                                     const DiagWatermark& watermark) {
  std::error_code ec;
  fs::create_directories(log_root, ec);
  if (ec) return tl::unexpected("watermark mkdir failed: " + ec.message());
  std::string text;
  try {
    text = diag_watermark_text(watermark);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("watermark serialize: ") + e.what());
  }
  const fs::path target = log_root / kWatermarkFileName;
  const fs::path temporary = log_root / (std::string(kWatermarkFileName) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected("watermark write tmp: " + os_text(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return tl::unexpected("watermark write tmp: " + os_text(e));
    }
    written += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash leaves the old watermark or the new one, never half of one.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return tl::unexpected("watermark write tmp: " + os_text(errno));
  fs::rename(temporary, target, ec);
  if (ec) return tl::unexpected("watermark rename: " + ec.message());
  return {};
}

NewLines read_new_complete_lines(const fs::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  NewLines out;
  out.start = offset <= size ? offset : 0;
  std::string bytes;
  if (!read_from(fd, out.start, bytes)) return {};
  // The file shrank under the offset since its size was taken: it is read from its beginning.
  if (bytes.empty() && out.start > 0) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) < out.start) {
      out.start = 0;
      if (!read_from(fd, 0, bytes)) return {};
    }
  }
  out.offset = out.start;
  const std::size_t lf = bytes.rfind('\n');
  if (lf == std::string::npos) return out;
  bytes.resize(lf + 1);
  out.offset = out.start + bytes.size();
  if (unicode::is_valid_utf8(bytes)) {
    out.text = std::move(bytes);
  } else {
    out.text = unicode::to_valid_utf8_lossy(bytes);
    out.lossless = false;
  }
  return out;
}

AutoUploadPlan plan_auto_upload(const NewLines& log, const NewLines& metrics, std::size_t max_chunks) {
  std::vector<std::size_t> event_ends;
  ParsedMetrics parsed = parse_metrics_jsonl(metrics.text, &event_ends);
  AutoUploadPlan plan;
  plan.chunks.app_log = chunk_app_log(build_upload_text(log.text, parsed.bad_lines));
  plan.chunks.events = group_events(std::move(parsed.events));
  plan.next.vostrand_log_offset = log.offset;
  plan.next.metrics_jsonl_offset = metrics.offset;
  if (plan.chunks.total() <= max_chunks) return plan;

  // Capped: the offsets move past what is sent, so a backlog drains over the following runs. A text whose
  // bytes were replaced cannot be mapped back onto the file: its offset stays, and the lines go again.
  plan.capped = true;
  const std::size_t log_kept = std::min(plan.chunks.app_log.size(), max_chunks);
  const std::size_t event_kept = max_chunks - log_kept;
  plan.chunks.app_log.resize(log_kept);
  plan.chunks.events.resize(event_kept);
  if (event_kept == 0) {
    std::size_t sent = 0;
    for (const auto& chunk : plan.chunks.app_log) sent += chunk.size();
    plan.next.metrics_jsonl_offset = metrics.start;
    if (sent < log.text.size()) plan.next.vostrand_log_offset = log.lossless ? log.start + sent : log.start;
  } else {
    const std::size_t last_event = event_kept * kEventsPerChunk - 1;
    plan.next.metrics_jsonl_offset =
        metrics.lossless ? metrics.start + event_ends[last_event] : metrics.start;
  }
  return plan;
}

async::Task<tl::expected<std::uint64_t, std::string>> upload_new_diagnostics(
    std::shared_ptr<auth::AuthManager> auth, DiagnosticsSources sources, std::string report_reason,
    async::Clock& clock) {
  // Nobody signed in (or no key to be had): nothing is read. Every chunk goes under the keys of the
  // account signed in when the run began, or not at all.
  // The account is taken once: its key and its lines, whoever signs in while the upload is on its way.
  auto owner = co_await signed_in_account_keys(auth);
  if (!owner || !owner->keys) co_return 0;
  auto keys = owner->keys;
  auto key = co_await keys->get_session_key();
  if (!key) co_return 0;
  // Under this account's key go only its own lines and the machine's.
  const std::string account = owner->account;

  const fs::path log_file = todays_log_file(sources.log_root, clock.wall_now());
  const std::string log_name = log_file.filename().string();
  // Reading, parsing and cutting stay off the I/O thread: a backlog can be large.
  struct Prepared {
    bool nothing_new = false;
    AutoUploadPlan plan;
  };
  auto prepare = [sources, log_file, log_name, account] {
    const DiagWatermark watermark = read_diag_watermark(sources.log_root);
    const std::uint64_t log_offset =
        watermark.vostrand_log_file == log_name ? watermark.vostrand_log_offset : 0;
    NewLines log = read_new_complete_lines(log_file, log_offset);
    std::string own = logging::keep_log_lines_for_account(log.text, account);
    // Another account's lines are passed over for good; a text with lines left out no longer maps onto
    // the file byte for byte.
    if (own.size() != log.text.size()) log.lossless = false;
    log.text = std::move(own);
    NewLines metrics = read_new_complete_lines(sources.metrics_file, watermark.metrics_jsonl_offset);
    std::string own_metrics = logging::keep_json_lines_for_account(metrics.text, account);
    if (own_metrics.size() != metrics.text.size()) metrics.lossless = false;
    metrics.text = std::move(own_metrics);
    Prepared p;
    p.nothing_new = log.text.empty() && metrics.text.empty();
    if (!p.nothing_new) p.plan = plan_auto_upload(log, metrics);
    return p;
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) co_return tl::unexpected(prepared.error().message());
  if (prepared->nothing_new) co_return 0;
  AutoUploadPlan plan = std::move(prepared->plan);
  const std::uint64_t total = plan.chunks.total();
  if (total == 0) co_return 0;
  auto sent = co_await send_diagnostics_session(keys, report_reason, std::move(plan.chunks));
  if (!sent) co_return tl::unexpected(sent.error());

  plan.next.last_upload_at = format_rfc3339(clock.wall_now());
  plan.next.vostrand_log_file = log_name;
  auto write = [root = sources.log_root, next = plan.next] { return write_diag_watermark(root, next); };
  auto written = co_await async::run_blocking(std::move(write));
  if (!written) co_return tl::unexpected(written.error().message());
  if (!*written) co_return tl::unexpected(written->error());
  co_return total;
}

async::Task<void> run_diagnostics_auto_upload_loop(async::Clock& clock, DiagnosticsRun run) {
  co_await clock.sleep_for(kAutoUploadFirstDelay);
  auto first = co_await run("startup");
  if (!first) {
    // The first run never backs off, whatever its error.
    TLOG_WARN(kTarget, "[diag-auto] startup upload failed: {}", first.error());
  } else if (*first > 0) {
    TLOG_INFO(kTarget, "[diag-auto] startup uploaded {} chunks", *first);
  } else {
    TLOG_DEBUG(kTarget, "[diag-auto] startup: nothing to upload");
  }
  // Skip keeps the grid: an overdue tick fires once, never a burst.
  async::Interval timer(kAutoUploadPeriod, async::MissedTicks::Skip, clock);
  (void)co_await timer.tick();
  for (;;) {
    (void)co_await timer.tick();
    auto ran = co_await run("periodic");
    if (ran) {
      if (*ran > 0)
        TLOG_INFO(kTarget, "[diag-auto] periodic uploaded {} chunks", *ran);
      else
        TLOG_DEBUG(kTarget, "[diag-auto] periodic: nothing to upload");
      continue;
    }
    TLOG_WARN(kTarget, "[diag-auto] periodic upload failed: {}", ran.error());
    if (ran.error().find("401") != std::string::npos || ran.error().find("auth_error") != std::string::npos) {
      TLOG_WARN(kTarget, "[diag-auto] auth error detected — backing off 1h before next attempt");
      co_await clock.sleep_for(kAutoUploadAuthBackoff);
    }
  }
}

async::Task<void> run_diagnostics_auto_upload(std::shared_ptr<auth::AuthManager> auth,
                                              DiagnosticsSources sources) {
  async::Clock& clock = async::system_clock();
  DiagnosticsRun run = [auth, sources, &clock](std::string reason) {
    return upload_new_diagnostics(auth, sources, std::move(reason), clock);
  };
  co_await run_diagnostics_auto_upload_loop(clock, std::move(run));
}

}  // namespace tarvo::server::diagnostics
