#pragma once
// The account's two sub-agent stores, opened together: the invocation records in agent_invocations.json
// and the transcripts in subagent_transcripts/, or a memory-only pair when the file cannot be opened.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/agent/subagent_transcript_store.h"

namespace tarvo::runtime::agent {

struct AgentStores {
  std::shared_ptr<AgentInvocationStore> invocations;
  std::shared_ptr<SubagentTranscriptStore> transcripts;
  // Records that were still "Running" when this process first opened the file: runs of an earlier process
  // that ended before they did. They are stored as "Failed" with kInterruptedSubagentText by the open.
  std::vector<AgentInvocationRecord> interrupted = {};
};

inline constexpr const char* kInterruptedSubagentText =
    "Sub-agent interrupted: the program stopped before the sub-agent finished. Its progress up to then is in "
    "its transcript.";

// Every record of one file, in insertion order; every change rewrites the whole file (two-space array,
// seven keys per record, no final newline) through a temporary sibling and a rename, so a crash leaves
// the old or the new file. Ids need not be unique: lookups and updates act on the first record of an id.
// A change whose write fails stays in memory and reaches the file with the next successful write.
class FileAgentInvocationStore final : public AgentInvocationStore {
 public:
  FileAgentInvocationStore(std::filesystem::path path, std::vector<AgentInvocationRecord> records)
      : path_(std::move(path)), records_(std::move(records)) {}

  Status insert(AgentInvocationRecord record) override;
  std::optional<AgentInvocationRecord> get(const std::string& agent_id) override;
  std::vector<AgentInvocationRecord> list() override;
  Status update_status(const std::string& agent_id, AgentInvocationStatus status) override;
  Status update_refs(const std::string& agent_id, std::optional<std::string> summary_or_output_ref,
                     std::optional<std::string> transcript_ref) override;

  const std::filesystem::path& path() const { return path_; }
  // Writes the list as it is (after the open settled what an earlier process left running).
  Status rewrite() {
    std::lock_guard lock(mutex_);
    return rewrite_locked();
  }

 private:
  Status rewrite_locked();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::vector<AgentInvocationRecord> records_;
};

// Opens both file stores: the invocation file (missing: empty; unreadable or not a valid array: the
// reader's error) and the transcripts folder (created with its parents). Writes no file. While a store
// over the same invocation file is still held somewhere (an older build of the services, a running
// sub-agent), that same instance is handed out again, so two instances never overwrite each other.
Result<AgentStores> load_agent_invocations(std::filesystem::path invocation_file,
                                           std::filesystem::path transcripts_folder);

// A fresh, empty memory-only pair.
AgentStores build_memory_agent_stores();

// Takes `list` and marks the first record whose child run id is `child_run_id` completed; nothing when
// none matches.
Status mark_invocation_completed(AgentInvocationStore& store, const std::string& child_run_id);

}  // namespace tarvo::runtime::agent
