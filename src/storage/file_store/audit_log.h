#pragma once
// The account's append-only log of notable actions, audit/audit.jsonl in the store root, rotated to
// audit.<n>.jsonl once it reaches 2 MiB. Nothing reads it back.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::storage::file_store {

class FileStore;

inline constexpr std::uint64_t kAuditRotateBytes = 2097152;

struct AuditEntry {
  std::string action;
  std::string detail;
  std::string created_at;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AuditEntry", field("action", &AuditEntry::action),
                         field("detail", &AuditEntry::detail), field("createdAt", &AuditEntry::created_at));
  }
};

class AuditLog {
 public:
  explicit AuditLog(std::shared_ptr<FileStore> store) : store_(std::move(store)) {}
  virtual ~AuditLog() = default;

  // Under the store's writer mutex: rotates a full file, then appends one marked line.
  virtual Status append(std::string_view action, std::string_view detail);
  // Always empty.
  virtual std::vector<AuditEntry> list() const { return {}; }

 private:
  std::shared_ptr<FileStore> store_;
};

}  // namespace tarvo::storage::file_store
