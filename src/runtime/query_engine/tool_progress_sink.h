#pragma once
// How a running tool reports its output so far. The system's sink publishes every report as a
// ToolProgress event ("tool:progress" in the UI) without waiting, so a report never holds the tool up, yet
// in the run's order: reports arrive in the order made and before the tool's result. A failed
// publication is only a debug line.
#include <cstdint>
#include <string>

#include "runtime/events/event_bus.h"

namespace tarvo::runtime::query_engine {

class ToolProgressSink {
 public:
  virtual ~ToolProgressSink() = default;
  virtual std::string debug_text() const = 0;
  // `stdout_tail`: the latest part of the output; `total_bytes`: output bytes so far. Returns at once.
  virtual void report_progress(std::string tool_call_id, std::string stdout_tail,
                               std::uint64_t total_bytes) = 0;
};

// One per tool call. Must be used from within the asynchronous runtime: a report is delivered there by
// the bus (which holds it, not the sink), so reports made after the call ended are still published.
class BusBackedToolProgressSink final : public ToolProgressSink {
 public:
  BusBackedToolProgressSink(std::string session_id, std::string run_id, events::EventBus bus)
      : session_id_(std::move(session_id)), run_id_(std::move(run_id)), bus_(std::move(bus)) {}

  std::string debug_text() const override;
  void report_progress(std::string tool_call_id, std::string stdout_tail, std::uint64_t total_bytes) override;

  const std::string& session_id() const { return session_id_; }
  const std::string& run_id() const { return run_id_; }

 private:
  std::string session_id_;
  std::string run_id_;
  events::EventBus bus_;
};

}  // namespace tarvo::runtime::query_engine
