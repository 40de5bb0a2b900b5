#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools {

void record_lifecycle_event(const ToolExecutionContext& context, std::string text) {
  if (!context.lifecycle_events) return;
  std::lock_guard lock(context.lifecycle_events->mutex);
  context.lifecycle_events->texts.push_back(std::move(text));
}

std::vector<std::string> lifecycle_events_snapshot(const ToolExecutionContext& context) {
  if (!context.lifecycle_events) return {};
  std::lock_guard lock(context.lifecycle_events->mutex);
  return context.lifecycle_events->texts;
}

}  // namespace tarvo::runtime::tools
