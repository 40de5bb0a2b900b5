#include "runtime/agent/agent_stores.h"

#include <cerrno>
#include <map>
#include <system_error>

#include "common/shared_per_key.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::runtime::agent {

namespace fs = std::filesystem;

Status FileAgentInvocationStore::rewrite_locked() {
  // write_atomic creates the missing parent folders and replaces the file by a rename.
  return storage::write_atomic(path_, agent_invocations_to_json_array(records_));
}

Status FileAgentInvocationStore::insert(AgentInvocationRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  return rewrite_locked();
}

std::optional<AgentInvocationRecord> FileAgentInvocationStore::get(const std::string& agent_id) {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.agent_id == agent_id) return r;
  return std::nullopt;
}

std::vector<AgentInvocationRecord> FileAgentInvocationStore::list() {
  std::lock_guard lock(mutex_);
  return records_;
}

Status FileAgentInvocationStore::update_status(const std::string& agent_id, AgentInvocationStatus status) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) {
    if (r.agent_id != agent_id) continue;
    r.status = status;
    break;
  }
  return rewrite_locked();
}

Status FileAgentInvocationStore::update_refs(const std::string& agent_id,
                                             std::optional<std::string> summary_or_output_ref,
                                             std::optional<std::string> transcript_ref) {
  std::lock_guard lock(mutex_);
  for (auto& r : records_) {
    if (r.agent_id != agent_id) continue;
    r.summary_or_output_ref = std::move(summary_or_output_ref);
    r.transcript_ref = std::move(transcript_ref);
    break;
  }
  return rewrite_locked();
}

namespace {

// One live store per invocation file, so a rebuild of the services and a sub-agent still holding the
// previous build's store write through the same list. Never destroyed: stores may be dropped during exit.
SharedPerKey<FileAgentInvocationStore>& open_stores() {
  static auto* stores = new SharedPerKey<FileAgentInvocationStore>;
  return *stores;
}

std::string identity_of(const fs::path& file) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) canonical = fs::absolute(file, ec);
  return canonical.lexically_normal().string();
}

Result<std::vector<AgentInvocationRecord>> read_records(const fs::path& file) {
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec || !fs::exists(file, ec)) return std::vector<AgentInvocationRecord>();
  auto bytes = storage::read_file_bytes(file);
  if (!bytes) return fail(bytes.error());
  return agent_invocations_from_json_array(*bytes);
}

}  // namespace

Result<AgentStores> load_agent_invocations(fs::path invocation_file, fs::path transcripts_folder) {
  std::vector<AgentInvocationRecord> interrupted;
  // Only the first open in this process settles: a later one (the services rebuilt at a login) shares the
  // live store, whose running records are this process's own sub-agents.
  auto open = [&invocation_file, &interrupted]() -> Result<std::shared_ptr<FileAgentInvocationStore>> {
    auto records = read_records(invocation_file);
    if (!records) return fail(records.error());
    for (AgentInvocationRecord& r : *records) {
      if (r.status != AgentInvocationStatus::Running) continue;
      r.status = AgentInvocationStatus::Failed;
      r.summary_or_output_ref = kInterruptedSubagentText;
      interrupted.push_back(r);
    }
    auto store = std::make_shared<FileAgentInvocationStore>(invocation_file, std::move(*records));
    // A failed write keeps the settled list in memory; it reaches the file with the next change.
    if (!interrupted.empty()) (void)store->rewrite();
    return store;
  };
  auto store = open_stores().get_or_make(identity_of(invocation_file), open);
  if (!store) return fail(store.error());
  std::error_code ec;
  fs::create_directories(transcripts_folder, ec);
  if (ec || !fs::is_directory(transcripts_folder))
    return fail(
        Error::os("create " + transcripts_folder.string() + ": " + (ec ? ec.message() : "not a directory"),
                  ec ? ec.value() : ENOTDIR));
  return AgentStores{*store, std::make_shared<FileSubagentTranscriptStore>(std::move(transcripts_folder)),
                     std::move(interrupted)};
}

AgentStores build_memory_agent_stores() {
  return AgentStores{std::make_shared<InMemoryAgentInvocationStore>(),
                     std::make_shared<InMemorySubagentTranscriptStore>()};
}

Status mark_invocation_completed(AgentInvocationStore& store, const std::string& child_run_id) {
  for (const auto& record : store.list())
    if (record.child_run_id == child_run_id)
      return store.update_status(record.agent_id, AgentInvocationStatus::Completed);
  return {};
}

}  // namespace tarvo::runtime::agent
