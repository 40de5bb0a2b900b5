#include "runtime/query_engine/tool_progress_sink.h"

#include <fmt/format.h>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging.h"

namespace tarvo::runtime {

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::query_engine";

async::Task<void> publish_progress(EventBus bus, RuntimeEventEnvelope envelope) {
  Status st = co_await emit_runtime_event(std::move(bus), std::move(envelope));
  if (!st) TLOG_DEBUG(kLogTarget, "[tool_progress] emit failed: {}", st.error().full_text());
}
}  // namespace

std::string BusBackedToolProgressSink::debug_text() const {
  return fmt::format("BusBackedToolProgressSink {{ session_id: {:?}, run_id: {:?} }}", session_id_, run_id_);
}

void BusBackedToolProgressSink::report_progress(std::string tool_call_id, std::string stdout_tail,
                                                std::uint64_t total_bytes) {
  auto envelope = build_runtime_event_envelope(
      session_id_, run_id_,
      event::ToolProgress{std::move(tool_call_id), std::move(stdout_tail), total_bytes});
  (void)async::spawn(async::Runtime::current().executor(), publish_progress(bus_, std::move(envelope)));
}

}  // namespace tarvo::runtime
