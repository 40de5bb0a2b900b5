// The agent runtime's readers of outside bytes: agent definition files, agent_invocations.json, sub-agent
// transcripts, task files and the high-water mark. Each answers a value or an error for any bytes, and no
// reference or task id names a file outside its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/agent/agent_definition.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/agent/subagent_transcript_store.h"
#include "runtime/task/task_v2_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace agent = tarvo::runtime::agent;
  namespace task = tarvo::runtime::task;
  (void)agent::parse_agent_text(text, "/agents/fuzz.md");
  (void)agent::agent_invocations_from_json_array(text);
  (void)agent::transcript_from_json(text);
  (void)task::task_record_from_json(text);
  (void)task::parse_high_water_mark(text);
  (void)task::task_sort_key(text);
  if (agent::transcript_file_path("/t", text).parent_path() != "/t") std::abort();
  const std::string name = task::sanitize_task_name(text);
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) std::abort();
  return 0;
}
