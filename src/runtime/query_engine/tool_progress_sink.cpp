/*
 * Stamps each progress report with the session and run ids given at construction and posts it to
 * the event bus without waiting for delivery.
 */
#include "runtime/query_engine/tool_progress_sink.h"

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "common/async/runtime.h"
#include "logging/logging.h"

namespace tarvo::runtime::query_engine {

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::query_engine";
}  // namespace

// The `{:?}` form quotes and escapes the ids, and doubled braces print as single ones.
std::string BusBackedToolProgressSink::debug_text() const {
  return fmt::format("BusBackedToolProgressSink {{ session_id: {:?}, run_id: {:?} }}", session_id_, run_id_);
}

void BusBackedToolProgressSink::report_progress(std::string tool_call_id, std::string stdout_tail,
                                                std::uint64_t total_bytes) {
  auto envelope = events::build_runtime_event_envelope(
      session_id_, run_id_,
      events::event::ToolProgress{std::move(tool_call_id), std::move(stdout_tail), total_bytes});
  // Placed in the run's order now, so it can overtake neither an earlier report nor the tool's result.
  events::post_runtime_event(bus_, std::move(envelope), async::Runtime::current().executor(), [](const Error& error) {
    // The callback captures nothing from the sink, so it can still run after the sink is gone.
    TLOG_DEBUG(kLogTarget, "[tool_progress] emit failed: {}", error.full_text());
  });
}

}  // namespace tarvo::runtime::query_engine
