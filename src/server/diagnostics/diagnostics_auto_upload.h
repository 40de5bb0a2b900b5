#pragma once
// The automatic diagnostics upload: 30 s after the server starts and then every 15 minutes, whatever the
// logger's current daily file and the telemetry file gained since the last run, at most 50 chunks a run,
// remembered in ".diag-watermark.json" of the log root. A periodic run refused for its credentials waits an
// hour before the next.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "server/diagnostics/diagnostics_upload.h"

namespace tarvo::server::diagnostics {

inline constexpr std::chrono::seconds kAutoUploadFirstDelay{30};
inline constexpr std::chrono::seconds kAutoUploadPeriod{900};
inline constexpr std::chrono::seconds kAutoUploadAuthBackoff{3600};
inline constexpr std::size_t kAutoUploadMaxChunks = 50;
inline constexpr std::string_view kWatermarkFileName = ".diag-watermark.json";

struct DiagWatermark {
  std::uint64_t vostrand_log_offset = 0;
  std::uint64_t metrics_jsonl_offset = 0;
  std::string last_upload_at;
  // The daily file the log offset belongs to; another name means the offset starts again at 0.
  std::string vostrand_log_file;
  bool operator==(const DiagWatermark&) const = default;
};

// Missing, unreadable or not a watermark: the defaults. Members of other names are ignored.
DiagWatermark read_diag_watermark(const std::filesystem::path& log_root);
// Pretty (two spaces), members in the record's order.
std::string diag_watermark_text(const DiagWatermark& watermark);
// Through ".diag-watermark.json.tmp" and a rename; the texts "watermark mkdir failed: ", "watermark
// serialize: ", "watermark write tmp: ", "watermark rename: ".
tl::expected<void, std::string> write_diag_watermark(const std::filesystem::path& log_root,
                                                     const DiagWatermark& watermark);

struct NewLines {
  std::string text;          // up to and with the last line feed, invalid UTF-8 replaced
  std::uint64_t offset = 0;  // just after that line feed
  std::uint64_t start = 0;   // where the read began
  bool lossless = true;      // the text holds the file's bytes unchanged
};
// The complete lines after `offset`, read from the offset on (an offset past the end starts again at 0).
// Missing or empty: ("", 0). Blocking.
NewLines read_new_complete_lines(const std::filesystem::path& path, std::uint64_t offset);

// One run's chunks and the watermark to write after them, the cap applied: the log chunks first, then the
// event chunks, at most `max_chunks` in all. A capped run moves the offsets past what it sends.
struct AutoUploadPlan {
  DiagnosticsChunks chunks;
  DiagWatermark next;  // last_upload_at left for the caller
  bool capped = false;
};
AutoUploadPlan plan_auto_upload(const NewLines& log, const NewLines& metrics,
                                std::size_t max_chunks = kAutoUploadMaxChunks);

// One run: the number of chunks sent (0: nothing to send, or nobody signed in), or the error text.
async::Task<tl::expected<std::uint64_t, std::string>> upload_new_diagnostics(
    std::shared_ptr<auth::AuthManager> auth, DiagnosticsSources sources, std::string report_reason,
    async::Clock& clock);

// One run of the loop, chosen by the task; the real one is upload_new_diagnostics.
using DiagnosticsRun =
    std::function<async::Task<tl::expected<std::uint64_t, std::string>>(std::string reason)>;
// The loop: 30 s, "startup", then "periodic" on the 15-minute grid. Never returns.
async::Task<void> run_diagnostics_auto_upload_loop(async::Clock& clock, DiagnosticsRun run);
// The server's task over the real runs.
async::Task<void> run_diagnostics_auto_upload(std::shared_ptr<auth::AuthManager> auth,
                                              DiagnosticsSources sources);

}  // namespace tarvo::server::diagnostics
