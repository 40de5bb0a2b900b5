/*
 * Keeps sub-agent invocation records in a hash map under one mutex and converts them to and from
 * JSON. Lookups and listings return copies, so a caller changes a stored record by id through the
 * update methods. The JSON functions stand apart from the map and take their keys from the
 * record's `json_record`; the file-backed store writes and reads its file with the array pair.
 */
#include "runtime/agent/agent_invocation_store.h"

#include <utility>

#include "common/json_record.h"

namespace tarvo::runtime::agent {

Status InMemoryAgentInvocationStore::insert(AgentInvocationRecord record) {
  std::lock_guard lock(mutex_);
  // The key is copied first because the record it comes from is moved in the next statement.
  std::string key = record.agent_id;
  records_.insert_or_assign(std::move(key), std::move(record));
  return {};
}

std::optional<AgentInvocationRecord> InMemoryAgentInvocationStore::get(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(agent_id);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

std::vector<AgentInvocationRecord> InMemoryAgentInvocationStore::list() {
  std::lock_guard lock(mutex_);
  std::vector<AgentInvocationRecord> out;
  out.reserve(records_.size());
  // The order is whatever the hash map yields, unlike the file-backed store, which lists in
  // insertion order.
  for (const auto& [id, record] : records_) out.push_back(record);
  return out;
}

Status InMemoryAgentInvocationStore::update_status(const std::string& agent_id,
                                                   AgentInvocationStatus status) {
  std::lock_guard lock(mutex_);
  // No transition is checked: the given status overwrites any earlier one.
  if (auto found = records_.find(agent_id); found != records_.end()) found->second.status = status;
  return {};
}

Status InMemoryAgentInvocationStore::update_refs(const std::string& agent_id,
                                                 std::optional<std::string> summary_or_output_ref,
                                                 std::optional<std::string> transcript_ref) {
  std::lock_guard lock(mutex_);
  // Both refs change under one lock, so `get` never returns a new summary ref beside an old
  // transcript ref.
  if (auto found = records_.find(agent_id); found != records_.end()) {
    found->second.summary_or_output_ref = std::move(summary_or_output_ref);
    found->second.transcript_ref = std::move(transcript_ref);
  }
  return {};
}

std::shared_ptr<AgentInvocationStore> new_in_memory_agent_invocation_store() {
  return std::make_shared<InMemoryAgentInvocationStore>();
}

std::string agent_invocation_to_json(const AgentInvocationRecord& record) {
  return tarvo::to_json_text(record);
}

Result<AgentInvocationRecord> agent_invocation_from_json(std::string_view text) {
  return tarvo::from_json_text<AgentInvocationRecord>(text);
}

std::string agent_invocations_to_json_array(const std::vector<AgentInvocationRecord>& records) {
  return tarvo::to_json_pretty(records);
}

Result<std::vector<AgentInvocationRecord>> agent_invocations_from_json_array(std::string_view text) {
  return tarvo::from_json_text<std::vector<AgentInvocationRecord>>(text);
}

}  // namespace tarvo::runtime::agent
