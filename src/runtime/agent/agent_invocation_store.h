#pragma once
// One record per sub-agent invocation: which agent, which run launched it, which run it runs in, its
// status, whether it runs in the background and where its result and transcript are. The store is an
// interface; this file has the record, its JSON form and the in-memory store.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::agent {

enum class AgentInvocationStatus { Pending = 0, Running = 1, Completed = 2, Cancelled = 3, Failed = 4 };

inline auto json_enum(AgentInvocationStatus) {
  using S = AgentInvocationStatus;
  return tarvo::enum_names<S>({{S::Pending, "Pending"},
                               {S::Running, "Running"},
                               {S::Completed, "Completed"},
                               {S::Cancelled, "Cancelled"},
                               {S::Failed, "Failed"}});
}

struct AgentInvocationRecord {
  std::string agent_id;
  std::string parent_run_id;
  std::string child_run_id;
  AgentInvocationStatus status = AgentInvocationStatus::Pending;
  bool background = false;
  std::optional<std::string> summary_or_output_ref;  // absent until set; written as null
  std::optional<std::string> transcript_ref;
  // The conversation of the launching run and, for a background launch, its task id (TaskOutput's id and
  // the name of its JSON-lines transcript): a run the program's end interrupted is reported to that
  // conversation's lead at the next start. Left out of the file when unset.
  std::optional<std::string> conversation_id = std::nullopt;
  std::optional<std::string> task_id = std::nullopt;

  bool operator==(const AgentInvocationRecord&) const = default;

  static auto json_record() {
    using tarvo::field;
    using R = AgentInvocationRecord;
    return tarvo::record("AgentInvocationRecord", field("agent_id", &R::agent_id),
                         field("parent_run_id", &R::parent_run_id), field("child_run_id", &R::child_run_id),
                         field("status", &R::status), field("background", &R::background),
                         field("summary_or_output_ref", &R::summary_or_output_ref),
                         field("transcript_ref", &R::transcript_ref),
                         field("conversation_id", &R::conversation_id).skip_if_none(),
                         field("task_id", &R::task_id).skip_if_none());
  }
};

class AgentInvocationStore {
 public:
  virtual ~AgentInvocationStore() = default;
  virtual Status insert(AgentInvocationRecord record) = 0;
  virtual std::optional<AgentInvocationRecord> get(const std::string& agent_id) = 0;
  virtual std::vector<AgentInvocationRecord> list() = 0;
  virtual Status update_status(const std::string& agent_id, AgentInvocationStatus status) = 0;
  // Replaces both optional fields, so an absent argument clears its field.
  virtual Status update_refs(const std::string& agent_id, std::optional<std::string> summary_or_output_ref,
                             std::optional<std::string> transcript_ref) = 0;
};

// Keyed by agent_id: a second insert under one id replaces the first; an unknown id is no error.
class InMemoryAgentInvocationStore final : public AgentInvocationStore {
 public:
  Status insert(AgentInvocationRecord record) override;
  std::optional<AgentInvocationRecord> get(const std::string& agent_id) override;
  std::vector<AgentInvocationRecord> list() override;
  Status update_status(const std::string& agent_id, AgentInvocationStatus status) override;
  Status update_refs(const std::string& agent_id, std::optional<std::string> summary_or_output_ref,
                     std::optional<std::string> transcript_ref) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, AgentInvocationRecord> records_;
};

std::shared_ptr<AgentInvocationStore> new_in_memory_agent_invocation_store();

// The JSON forms: one record (keys in declaration order, absent refs as null) and the two-space array of
// agent_invocations.json. Reading fails with "missing field `…`", "duplicate field `…`" or, for a status
// other than the five, "unknown variant `…`, expected one of `Pending`, …".
std::string agent_invocation_to_json(const AgentInvocationRecord& record);
Result<AgentInvocationRecord> agent_invocation_from_json(std::string_view text);
std::string agent_invocations_to_json_array(const std::vector<AgentInvocationRecord>& records);
Result<std::vector<AgentInvocationRecord>> agent_invocations_from_json_array(std::string_view text);

}  // namespace tarvo::runtime::agent
