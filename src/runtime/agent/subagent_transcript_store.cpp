/*
 * Stores sub-agent transcripts by reference, either as one JSON file each or in a map guarded by a
 * mutex. Both stores replace the whole entry list on save, and on load both separate "no such
 * transcript", an empty optional, from a failure. The file store derives its path through the same
 * function for saving and loading, so the two always agree.
 */
#include "runtime/agent/subagent_transcript_store.h"

#include <system_error>

#include "common/json_record.h"
#include "common/unicode.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::runtime::agent {

namespace {
constexpr std::string_view kPrefix = "subagent://";

bool safe_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::filesystem::path transcript_file_path(const std::filesystem::path& folder,
                                           const std::string& reference) {
  std::string_view rest = reference;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  std::string name;
  // Each character yields one byte, so the input size plus five for ".json" is enough.
  name.reserve(rest.size() + 5);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // A byte that starts no valid sequence counts as one character, like a replacement character would.
    const char32_t c = unicode::next_scalar(rest, pos);
    // The narrowing cast loses nothing, because safe_char accepts ASCII characters only.
    name.push_back(safe_char(c) ? static_cast<char>(c) : '_');
  }
  name += ".json";
  return folder / name;
}

std::string transcript_to_json(const std::vector<SubagentTranscriptEntryRecord>& entries) {
  return tarvo::to_json_pretty(entries);
}

Result<std::vector<SubagentTranscriptEntryRecord>> transcript_from_json(std::string_view text) {
  return tarvo::from_json_text<std::vector<SubagentTranscriptEntryRecord>>(text);
}

Status FileSubagentTranscriptStore::save_transcript(
    const std::string& reference, const std::vector<SubagentTranscriptEntryRecord>& entries) {
  return storage::write_atomic(transcript_file_path(folder_, reference), transcript_to_json(entries));
}

Result<std::optional<std::vector<SubagentTranscriptEntryRecord>>>
FileSubagentTranscriptStore::load_transcript(const std::string& reference) {
  const auto file = transcript_file_path(folder_, reference);
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  // An error from status, as for a file that does not exist, is a successful answer with no
  // transcript. Once past this point, a read or parse error is returned as a failure.
  if (ec) return std::optional<std::vector<SubagentTranscriptEntryRecord>>();
  auto text = storage::read_file_bytes(file);
  if (!text) return fail(text.error());
  auto entries = transcript_from_json(*text);
  if (!entries) return fail(entries.error());
  return std::optional(std::move(*entries));
}

Status InMemorySubagentTranscriptStore::save_transcript(
    const std::string& reference, const std::vector<SubagentTranscriptEntryRecord>& entries) {
  std::lock_guard lock(mutex_);
  transcripts_.insert_or_assign(reference, entries);
  return {};
}

Result<std::optional<std::vector<SubagentTranscriptEntryRecord>>>
InMemorySubagentTranscriptStore::load_transcript(const std::string& reference) {
  std::lock_guard lock(mutex_);
  auto found = transcripts_.find(reference);
  if (found == transcripts_.end()) return std::optional<std::vector<SubagentTranscriptEntryRecord>>();
  // Returns a copy made under the lock, so later saves do not change what the caller holds.
  return std::optional(found->second);
}

}  // namespace tarvo::runtime::agent
