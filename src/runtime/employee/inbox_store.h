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

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::employee {

enum class InboxEntryKind { Report, Signal, Running, Error };
inline auto json_enum(InboxEntryKind) {
  return tarvo::enum_names<InboxEntryKind>({{InboxEntryKind::Report, "report"},
                                            {InboxEntryKind::Signal, "signal"},
                                            {InboxEntryKind::Running, "running"},
                                            {InboxEntryKind::Error, "error"}});
}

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

  // The reading form (writing is serialize_InboxEntry's): also an array of the ten values in this order.
  static auto json_record() {
    using tarvo::field;
    using E = InboxEntry;
    return tarvo::record("InboxEntry", field("id", &E::id), field("employeeId", &E::employee_id),
                         field("kind", &E::kind), field("title", &E::title), field("summary", &E::summary),
                         field("reportPath", &E::report_path), field("conversationId", &E::conversation_id),
                         field("read", &E::read), field("catchupInfo", &E::catchup_info),
                         field("createdAt", &E::created_at))
        .accept_array();
  }
};

// Entries the agenda's DingTalk delivery leaves: never listed nor counted as unread.
inline constexpr std::string_view kHiddenCatchupPrefix = "agenda-dingtalk-delivery:";
bool is_hidden_inbox_entry(const InboxEntry& entry);

// One JSON object (nothing after it), or an array of the ten values; required: id, employeeId, kind, title,
// read, createdAt (RFC 3339); the four optional members may be missing or null; other members are ignored.
Result<InboxEntry> deserialize_InboxEntry(std::string_view line);
// The filter every line read goes through: nothing for a line that is not UTF-8, blank, hidden or no entry
// (the last logged "[InboxStore] parse error in " + path + ": " + error).
std::optional<InboxEntry> parse_inbox_line(const std::filesystem::path& file, std::string_view line);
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

// The runtime's append: one serialised line at the end of the file (created when missing), under the lock.
// "employee not found: " + id when the folder holds no employee.json (the employee was deleted: nothing is
// created), "failed to open inbox: " + path when the file cannot be opened.
Status append_inbox_entry(const std::filesystem::path& file, const InboxEntry& entry);

// The visible entries of one file, newest first (stable), at most `limit`; a missing file gives none.
// Lines that are not UTF-8, blank or no entry are passed over (the last with a warning). Takes no lock.
Result<std::vector<InboxEntry>> list_inbox_entries(const std::filesystem::path& file, std::uint64_t limit);

// True when the folder's employee.json is JSON whose "lifecycle" reads as "archived" (a name, or an object
// whose one member is that name with null); false otherwise, whatever else the file holds.
bool read_employee_lifecycle(const std::filesystem::path& employee_dir);

// The members of the inbox query.
enum class InboxQueryField { EmployeeId, Limit, Ignored };
InboxQueryField visit_inbox_query_field(std::string_view name);

// An option label: the value itself when it is a text, else its text member "label"; trimmed, and
// nothing when that leaves nothing.
std::optional<std::string> read_label_field(const nlohmann::json& value);
// Whether a record's value is an object with "category" "diagnostics" and "conversationId" equal to the id.
bool is_conversation_diagnostics_entry(std::string_view conversation_id, const nlohmann::json& value);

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

// A new unread entry ("inbox-" + UUID, created now) appended to the employee's inbox.jsonl under the file's
// lock. The run-completion path appends "report" and "error" entries this way.
Result<InboxEntry> append_inbox_entry(const InboxStore& store, std::string_view employee_id,
                                      InboxEntryKind kind, std::string title,
                                      std::optional<std::string> summary,
                                      std::optional<std::string> report_path,
                                      std::optional<std::string> conversation_id,
                                      std::optional<std::string> catchup_info);

}  // namespace tarvo::runtime::employee
