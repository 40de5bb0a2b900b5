#pragma once
// The agenda store: the signed-in user's agenda folder (items/<id>.json and occurrences/<id>/<YYYY-MM>.jsonl)
// and the operations that read and change it. Every store value of one agenda root shares one process-wide
// lock, so a route's read-merge-write and a firing recorded by the execution never interleave. All
// operations are blocking file work: coroutines call them through async::run_blocking.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/clock.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/occurrence.h"

namespace tarvo::runtime::agenda {

class AgendaStore;

// Proof that the caller holds the agenda root's lock; the *_locked operations take it.
class AgendaLock {
 public:
  AgendaLock(AgendaLock&&) noexcept = default;
  AgendaLock& operator=(AgendaLock&&) noexcept = default;

 private:
  friend class AgendaStore;
  explicit AgendaLock(std::mutex& m) : lock_(m) {}
  std::unique_lock<std::mutex> lock_;
};

// What the process keeps for one agenda root beside its lock, read and changed only under it: the due
// instants that edits moved items off (see PendingDueFiring), by item id. One goes once its item fires, is
// deleted or brought back to it, or once the minute pass has looked at the agenda after it.
struct AgendaDueLedger {
  std::map<std::string, UtcTime, std::less<>> pending;
};

class AgendaStore {
 public:
  AgendaStore(std::filesystem::path root, std::shared_ptr<std::mutex> mutex, const async::Clock& clock,
              std::shared_ptr<AgendaDueLedger> ledger = std::make_shared<AgendaDueLedger>())
      : root_(std::move(root)), mutex_(std::move(mutex)), clock_(&clock), ledger_(std::move(ledger)) {}

  // <user root>/agenda.
  const std::filesystem::path& root() const { return root_; }
  // Waits for the root's lock; not re-entrant (the public operations take it themselves).
  [[nodiscard]] AgendaLock lock() const { return AgendaLock(*mutex_); }
  // Wall time of "now" for the stamps the operations set.
  UtcTime now() const { return clock_->wall_now(); }
  const async::Clock& clock() const { return *clock_; }
  // True when both values exclude each other (the same agenda root, however the path was spelt).
  bool shares_lock_with(const AgendaStore& other) const { return mutex_ == other.mutex_; }
  // The root's ledger; the lock's proof is asked for, as only its holder may touch it.
  AgendaDueLedger& ledger(const AgendaLock&) const { return *ledger_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<std::mutex> mutex_;
  const async::Clock* clock_;
  std::shared_ptr<AgendaDueLedger> ledger_;
};

// The store of `user_root`/agenda, sharing the lock registered for that root's canonical path. Creates
// nothing on disk and never fails.
AgendaStore agenda_store_at(const std::filesystem::path& user_root,
                            const async::Clock& clock = async::system_clock());

inline constexpr std::size_t kAllOccurrences = std::numeric_limits<std::size_t>::max();

// ---- ids, paths, checks (pure) ----

// "invalid agenda item id: " + id for "", ".", ".." and ids holding "/" or "\".
Status validate_agenda_item_id(std::string_view id);
std::filesystem::path agenda_items_dir(const std::filesystem::path& agenda_root);
std::filesystem::path agenda_item_path(const std::filesystem::path& agenda_root, std::string_view id);
std::filesystem::path occurrence_dir_path(const std::filesystem::path& agenda_root, std::string_view id);
// occurrences/<id>/<UTC year>-<UTC month>.jsonl of `fired_at`.
std::filesystem::path occurrence_file_path(const AgendaStore& store, std::string_view id, UtcTime fired_at);
// The phase-1 checks, first failure wins ("phase1 constraint: …").
Status validate_agenda_item_fields(const AgendaItem& item);
inline Status check_phase1_constraints(const AgendaItem& item) { return validate_agenda_item_fields(item); }

// ---- item operations (each takes the lock) ----

// Validates id and fields, then writes (replacing an item of the same id; its content goes to .bak).
Result<AgendaItem> insert_agenda_item(const AgendaStore& store, const AgendaItem& item);
// "agenda item not found: " + id when there is no file.
Result<AgendaItem> load_agenda_item(const AgendaStore& store, std::string_view id);
// Every "json" entry of items/ in listing order; none without the folder; the first bad file fails.
Result<std::vector<AgendaItem>> load_all_agenda_items(const AgendaStore& store);
// Replaces the stored item with the caller's merged one; a new organizer only from "orphaned".
Result<AgendaItem> apply_agenda_item_update(const AgendaStore& store, const AgendaItem& item);
// Load, merge and replace in one hold of the lock, so nothing recorded meanwhile is overwritten. `merge`
// gets the stored item and answers the new one (or an error, and nothing is written); the result then
// passes the same checks as apply_agenda_item_update.
using AgendaItemMerge = std::function<Result<AgendaItem>(const AgendaItem& stored)>;
Result<AgendaItem> update_agenda_item_with(const AgendaStore& store, std::string_view id,
                                           const AgendaItemMerge& merge);
// Adds `at` to skipDates once (items with a rule only), recomputes nextFireAt and stamps updatedAt.
Result<AgendaItem> skip_agenda_occurrence(const AgendaStore& store, std::string_view id, UtcTime at);
// Removes every skipDates entry equal to `at`, recomputes nextFireAt and stamps updatedAt.
Result<AgendaItem> unskip_agenda_occurrence(const AgendaStore& store, std::string_view id, UtcTime at);
// Any status to "cancelled", nextFireAt cleared, updatedAt = `at`.
Result<AgendaItem> mark_agenda_item_cancelled(const AgendaStore& store, std::string_view id, UtcTime at);
// "active" without nextFireAt to "completed"; otherwise the item is answered unchanged and not written.
Result<AgendaItem> mark_agenda_item_completed(const AgendaStore& store, std::string_view id);
// False when there is no item file; else removes it, its .bak and occurrences/<id>/.
Result<bool> delete_agenda_item(const AgendaStore& store, std::string_view id);
// Records a firing on an "active" item: count + 1, nextFireAt from `start` on, updatedAt now.
Result<AgendaItem> start_schedule_occurrence(const AgendaStore& store, std::string_view id, UtcTime start);
// "active" and "paused" items of `employee_id` become "orphaned"; answers how many were rewritten. The
// first failure stops the walk (items already rewritten stay so).
Result<std::size_t> orphan_agenda_items_of(const AgendaStore& store, std::string_view employee_id);

// ---- occurrence log (each takes the lock) ----

// One line plus LF in the month file of `firedAt`, written in one write; "agenda item not found: " + id,
// and nothing written, when the item is gone.
Status append_agenda_occurrence(const AgendaStore& store, const Occurrence& occurrence);
// The last line of each occurrence id, newest firedAt first, at most `limit`; none for an item that is gone.
Result<std::vector<Occurrence>> load_agenda_occurrences(const AgendaStore& store, std::string_view id,
                                                        std::size_t limit = kAllOccurrences);

// ---- the same under a lock the caller holds ----

Result<AgendaItem> read_agenda_item_locked(const AgendaStore& store, const AgendaLock& lock,
                                           std::string_view id);
Status write_agenda_item_locked(const AgendaStore& store, const AgendaLock& lock, const AgendaItem& item);
Result<std::vector<AgendaItem>> list_agenda_items_locked(const AgendaStore& store, const AgendaLock& lock);
// The minute pass looked at the agenda at `now`: the due instants edits moved items off up to then are
// past (the pass saw those items without them), so no later edit brings them back.
void note_agenda_pass_locked(const AgendaStore& store, const AgendaLock& lock, UtcTime now);
Status append_agenda_occurrence_locked(const AgendaStore& store, const AgendaLock& lock,
                                       const Occurrence& occurrence);
Result<std::vector<Occurrence>> load_agenda_occurrences_locked(const AgendaStore& store,
                                                               const AgendaLock& lock, std::string_view id,
                                                               std::size_t limit = kAllOccurrences);

}  // namespace tarvo::runtime::agenda
