#pragma once
// Sub-agent transcripts: a run's messages reduced to role, content and tool ids, stored under the
// reference "subagent://" + child run id. The file variant keeps one JSON file per reference in the
// account's subagent_transcripts folder; the memory variant stands in when that folder is unavailable.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::agent {

struct SubagentTranscriptEntryRecord {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;  // absent or null: none; written as null
  std::optional<std::string> tool_name;

  bool operator==(const SubagentTranscriptEntryRecord&) const = default;

  static auto json_record() {
    using tarvo::field;
    using R = SubagentTranscriptEntryRecord;
    return tarvo::record("SubagentTranscriptEntryRecord", field("role", &R::role),
                         field("content", &R::content), field("tool_call_id", &R::tool_call_id),
                         field("tool_name", &R::tool_name));
  }
};

class SubagentTranscriptStore {
 public:
  virtual ~SubagentTranscriptStore() = default;
  // Replaces whatever was stored under the reference.
  virtual Status save_transcript(const std::string& reference,
                                 const std::vector<SubagentTranscriptEntryRecord>& entries) = 0;
  // None when nothing is stored under the reference.
  virtual Result<std::optional<std::vector<SubagentTranscriptEntryRecord>>> load_transcript(
      const std::string& reference) = 0;
};

// The file of a reference: "subagent://" (exact case) dropped, every character other than an ASCII letter,
// digit or "-" turned into one "_", ".json" appended, joined to the folder. No reference leaves the folder.
std::filesystem::path transcript_file_path(const std::filesystem::path& folder, const std::string& reference);

// One file per reference; the folder is created by whoever opens the store. Saves replace the file
// through a temporary sibling, so a crash leaves the old or the new transcript.
class FileSubagentTranscriptStore final : public SubagentTranscriptStore {
 public:
  explicit FileSubagentTranscriptStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Status save_transcript(const std::string& reference,
                         const std::vector<SubagentTranscriptEntryRecord>& entries) override;
  Result<std::optional<std::vector<SubagentTranscriptEntryRecord>>> load_transcript(
      const std::string& reference) override;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Keeps references apart exactly (no file-name mapping); never fails.
class InMemorySubagentTranscriptStore final : public SubagentTranscriptStore {
 public:
  Status save_transcript(const std::string& reference,
                         const std::vector<SubagentTranscriptEntryRecord>& entries) override;
  Result<std::optional<std::vector<SubagentTranscriptEntryRecord>>> load_transcript(
      const std::string& reference) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<SubagentTranscriptEntryRecord>> transcripts_;
};

// The transcript file's text: a two-space array in list order, no final newline, "[]" when empty.
std::string transcript_to_json(const std::vector<SubagentTranscriptEntryRecord>& entries);
Result<std::vector<SubagentTranscriptEntryRecord>> transcript_from_json(std::string_view text);

}  // namespace tarvo::runtime::agent
