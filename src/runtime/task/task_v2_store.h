#pragma once
// The persistent task list of a conversation or a team: one JSON file per task, named by its sanitised
// id, and a high-water mark at the root that hands out ids. The store checks nothing about a record's
// content; the task tools do.
//
// Every store value opened on one root shares one process-wide lock (keyed by the root's canonical path),
// so two tool calls through two values cannot allocate one id or both create one file. A caller that must
// load, change and rewrite a task in one step holds the lock (`hold()`) and uses the *_held operations.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/poison_mutex.h"
#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::task {

enum class TaskStatus { pending, in_progress, completed, failed, cancelled };

inline auto json_enum(TaskStatus) {
  using S = TaskStatus;
  return tarvo::enum_names<S>({{S::pending, "pending"},
                               {S::in_progress, "in_progress"},
                               {S::completed, "completed"},
                               {S::failed, "failed"},
                               {S::cancelled, "cancelled"}});
}

struct TaskRecord {
  std::string id;
  std::string subject;
  std::string description;
  std::optional<std::string> active_form;
  std::optional<std::string> owner;  // "*" marks a task open to anyone
  TaskStatus status = TaskStatus::pending;
  std::vector<std::string> blocks;
  std::vector<std::string> blocked_by;
  std::optional<std::map<std::string, nlohmann::json>> metadata;  // present and empty is written as {}
  std::string session_id;
  std::string parent_run_id;
  std::optional<std::string> owner_agent_id;

  bool operator==(const TaskRecord&) const = default;

  static auto json_record() {
    using tarvo::field;
    using R = TaskRecord;
    return tarvo::record(
        "TaskRecord", field("id", &R::id), field("subject", &R::subject),
        field("description", &R::description), field("activeForm", &R::active_form).skip_if_none(),
        field("owner", &R::owner).skip_if_none(), field("status", &R::status), field("blocks", &R::blocks),
        field("blockedBy", &R::blocked_by), field("metadata", &R::metadata).skip_if_none(),
        field("sessionId", &R::session_id), field("parentRunId", &R::parent_run_id),
        field("ownerAgentId", &R::owner_agent_id).skip_if_none());
  }
};

// The task file's text: two-space indent, keys in declaration order, no final newline.
std::string task_record_to_json(const TaskRecord& record);
Result<TaskRecord> task_record_from_json(std::string_view text);

// ASCII letters, digits and "_" stay; every other character (a non-ASCII one whatever its length, and
// each byte of broken UTF-8) becomes one "-".
std::string sanitize_task_name(std::string_view name);
// The high-water mark's number: whitespace trimmed, one leading "+" allowed; anything else is 0.
std::uint64_t parse_high_water_mark(std::string_view text);
// The listing's order key: the id as an unsigned decimal (no trimming), else the largest value.
std::uint64_t task_sort_key(std::string_view id);

inline constexpr const char* kTaskListPoisonedText = "task list lock poisoned";

class TaskV2Store {
 public:
  // Touches nothing on disk.
  static TaskV2Store open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // root / sanitised list name (the root itself for the empty name); root / sanitised id + ".json".
  std::filesystem::path list_dir(std::string_view list_name) const;
  std::filesystem::path task_file(std::string_view list_name, std::string_view id) const;
  std::filesystem::path high_water_mark_file() const { return root_ / ".highwatermark"; }

  // The folder's lock, held until the hold is dropped. Not re-entrant: a holder uses the *_held calls.
  class Hold {
   public:
    Hold(Hold&&) = default;

   private:
    friend class TaskV2Store;
    explicit Hold(async::PoisonMutex<std::monostate>::Guard guard) : guard_(std::move(guard)) {}
    async::PoisonMutex<std::monostate>::Guard guard_;
  };
  Result<Hold> hold() const;
  // Whether both values guard their writes with one lock (they were opened on one folder).
  bool shares_lock_with(const TaskV2Store& other) const { return lock_ == other.lock_; }
  // How many callers wait in hold() for the folder's lock right now; lets a test line contenders up.
  std::size_t lock_waiters() const { return lock_->waiting.load(); }

  // The next id (at least 1): the mark plus one, written back before it is returned. Ids of deleted tasks
  // are never handed out again while the mark exists.
  Result<std::uint64_t> allocate_task_id();
  // "task already exists: <id>" when the file is there; the allocated id stays consumed.
  Status create_task_record(std::string_view list_name, const TaskRecord& record);
  // None when the file does not exist; "failed to read task file <path>" when it cannot be read.
  Result<std::optional<TaskRecord>> load_task_record(std::string_view list_name, std::string_view id) const;
  // "task not found: <id>" when the file does not exist; otherwise rewritten whole.
  Status update_task_record(std::string_view list_name, const TaskRecord& record);
  // True when a file was removed.
  Result<bool> delete_task_record(std::string_view list_name, std::string_view id);
  // Every "json" file of the list folder (".json" itself has no extension and is skipped), sorted by the
  // numeric id with non-numeric ids last; one unreadable file fails the whole listing.
  Result<std::vector<TaskRecord>> list_task_records(std::string_view list_name) const;

  Result<std::uint64_t> allocate_task_id_held(const Hold& hold);
  Status create_task_record_held(const Hold& hold, std::string_view list_name, const TaskRecord& record);
  Status update_task_record_held(const Hold& hold, std::string_view list_name, const TaskRecord& record);
  Result<bool> delete_task_record_held(const Hold& hold, std::string_view list_name, std::string_view id);

 private:
  struct Lock {
    async::PoisonMutex<std::monostate> mutex;
    std::atomic<std::size_t> waiting{0};
  };
  TaskV2Store(std::filesystem::path root, std::shared_ptr<Lock> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}

  std::filesystem::path root_;
  std::shared_ptr<Lock> lock_;
};

}  // namespace tarvo::runtime::task
