#pragma once
// A digital employee's inbox: one InboxEntry per line of employees/<id>/inbox.jsonl, appended by the
// employee runtime and read, counted and marked read by the inbox routes. Every access to one inbox file
// (the runtime's append and the routes' rewrites) holds one process-wide lock per file, so a rewrite never
// drops an entry appended meanwhile; rewrites replace the file through a temporary sibling and a rename.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::runtime::employee {

enum class InboxEntryKind { Report, Signal, Running, Error };

struct InboxEntry {
  std::string id;
  std::string employee_id;
  InboxEntryKind kind = InboxEntryKind::Report;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> report_path;
  std::optional<std::string> conversation_id;
  bool read = false;
  std::optional<std::string> catchup_info;
  std::chrono::system_clock::time_point created_at{};
  bool operator==(const InboxEntry&) const = default;
};

// Entries the agenda's DingTalk delivery leaves: never listed nor counted as unread.
inline constexpr std::string_view kHiddenCatchupPrefix = "agenda-dingtalk-delivery:";
bool is_hidden_inbox_entry(const InboxEntry& entry);

// One JSON object (nothing after it); required: id, employeeId, kind, title, read, createdAt (RFC 3339);
// the four optional members may be missing or null; other members are ignored.
Result<InboxEntry> deserialize_InboxEntry(std::string_view line);
// The ten members in declaration order, absent ones as null, createdAt in UTC ending "Z"; compact, one line.
std::string serialize_InboxEntry(const InboxEntry& entry);
nlohmann::ordered_json inbox_entry_json(const InboxEntry& entry);

// <employees>/<employee id>/inbox.jsonl; the id must already be a safe path segment.
std::filesystem::path inbox_jsonl_path(const std::filesystem::path& employees_dir,
                                       std::string_view employee_id);

// The process-wide lock of one inbox file, with the number of callers waiting for it (a test's line-up).
struct InboxFileLock {
  std::mutex mutex;
  std::atomic<std::size_t> waiting{0};
};
std::shared_ptr<InboxFileLock> inbox_file_lock(const std::filesystem::path& file);

// The runtime's append: one serialised line at the end of the file (created with its folder), under the lock.
Status append_inbox_entry(const std::filesystem::path& file, const InboxEntry& entry);

// The visible entries of one file, newest first (stable), at most `limit`; a missing file gives none.
// Lines that are not UTF-8, blank or no entry are passed over (the last with a warning). Takes no lock.
Result<std::vector<InboxEntry>> list_inbox_entries(const std::filesystem::path& file, std::uint64_t limit);

// True when the folder's employee.json reads and its "lifecycle" is "archived"; false otherwise.
bool read_employee_lifecycle(const std::filesystem::path& employee_dir);

class InboxStore {
 public:
  explicit InboxStore(std::filesystem::path employees_dir) : employees_dir_(std::move(employees_dir)) {}
  const std::filesystem::path& employees_dir() const { return employees_dir_; }

  // An employee id that is not a safe path segment names no employee: it reads as one without an inbox.
  Result<std::vector<InboxEntry>> list_entries(const std::optional<std::string>& employee_id,
                                               std::uint64_t limit) const;
  Result<std::uint32_t> unread_count(const std::optional<std::string>& employee_id) const;
  // True when an entry with the id was found (then every such entry is marked and the file rewritten).
  Result<bool> mark_read(std::string_view employee_id, std::string_view entry_id) const;
  // The number of entries marked; the file is always rewritten when it exists.
  Result<std::uint64_t> mark_all_read(std::string_view employee_id) const;

  // Called under the file's lock between reading and rewriting (tests line an append up there).
  std::function<void()> before_rewrite;

 private:
  std::filesystem::path employees_dir_;
};

}  // namespace tarvo::runtime::employee
