/*
 * Keeps agenda items as one JSON file each and their firing history as monthly line files, all
 * under one agenda root. Public operations take the root's lock once, then read, check, change and
 * write through helpers that expect it to be held. The `_locked` functions serve callers that join
 * several steps under one lock. Beside the files, a shared in-memory ledger remembers firings that
 * were due when an edit took them off the item, so that undoing the edit can restore them until
 * the next runner pass.
 */
#include "runtime/agenda/agenda_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json_record.h"
#include "platform/files.h"
#include "runtime/agenda/recurrence.h"
#include "storage/text_io.h"

namespace tarvo::runtime::agenda {

namespace fs = std::filesystem;

namespace {

// One lock per canonical agenda root for the whole process. Entries stay: a process sees few accounts.
struct RootShared {
  // Held for a whole read-change-write, so two edits of one item cannot overwrite each other's
  // result.
  std::shared_ptr<std::mutex> mutex;
  // Due instants by item id, shared like the mutex and touched only while it is held. It is not
  // part of the item files.
  std::shared_ptr<AgendaDueLedger> ledger;
};

// Different spellings of one folder must end in the same key, or they would get separate locks.
// `weakly_canonical` also resolves a path whose last parts do not exist yet, as before the first
// item is written; if it fails, the key is the absolute path with its dots removed lexically.
RootShared shared_for_root(const fs::path& root) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, RootShared> registry;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key.string()];
  // A slot without a mutex was just created by the lookup. The registry guard is still held here
  // and while the result is copied, so two first callers cannot create two mutexes for one root.
  if (!slot.mutex) slot = {std::make_shared<std::mutex>(), std::make_shared<AgendaDueLedger>()};
  return slot;
}

// The item as the store knows it: its file and the due instant pending on it.
void fill_pending_due(const AgendaStore& store, const AgendaLock& lock, AgendaItem& item) {
  const auto& pending = store.ledger(lock).pending;
  if (auto it = pending.find(item.id); it != pending.end()) item.pending_due.at = AgendaTime(it->second);
}

Error not_found(std::string_view id) { return Error("agenda item not found: " + std::string(id)); }

// A path whose status cannot be read counts as absent, so callers answer "not found" and not with
// a file error.
bool item_file_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec);
}

// The listing of items/ (only entries whose extension is exactly "json"), or none without the folder.
Result<std::vector<fs::path>> item_files(const AgendaStore& store) {
  const fs::path dir = agenda_items_dir(store.root());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::vector<fs::path>{};
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(platform::os_error("listing " + dir.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(platform::os_error("listing " + dir.string(), ec.value()));
    // The comparison is on the last extension only: "a.json.bak" has ".bak", so an item's backup
    // is not listed as an item. The order is the directory's own, unsorted.
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check can run. Without this check a partial listing would pass as complete.
  if (ec) return fail(platform::os_error("listing " + dir.string(), ec.value()));
  return out;
}

Result<AgendaItem> read_item_file(const fs::path& path) {
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  return deserialize_AgendaItem(*bytes);
}

// Reads an item that must exist: the id rule, then "not found", then the file.
Result<AgendaItem> read_existing(const AgendaStore& store, const AgendaLock& lock, std::string_view id) {
  if (auto st = validate_agenda_item_id(id); !st) return fail(st.error());
  const fs::path path = agenda_item_path(store.root(), id);
  if (!item_file_exists(path)) return fail(not_found(id));
  auto item = read_item_file(path);
  if (item) fill_pending_due(store, lock, *item);
  return item;
}

// The stored status decides, not the new one: an Active item moving from organizer A to B is
// refused, while an Orphaned one may get B and become Active in the same update.
Status check_organizer_change(const AgendaItem& stored, const AgendaItem& next) {
  if (next.organizer_employee_id != stored.organizer_employee_id && stored.status != AgendaStatus::Orphaned)
    return fail("phase1 constraint: organizer can only change when status was Orphaned");
  return {};
}

// Both checks come before the write, so a refused change leaves the stored file and the ledger as
// they were. `stored` must have been read under the same lock hold.
Result<AgendaItem> replace_checked(const AgendaStore& store, const AgendaLock& lock, const AgendaItem& stored,
                                   const AgendaItem& next) {
  if (auto st = validate_agenda_item_fields(next); !st) return fail(st.error());
  if (auto st = check_organizer_change(stored, next); !st) return fail(st.error());
  if (auto st = write_agenda_item_locked(store, lock, next); !st) return fail(st.error());
  return next;
}

}  // namespace

// Stores are cheap to make per call, as the runner does on each pass: the mutex and the ledger
// come from the registry, so pending instants outlive any single store.
AgendaStore agenda_store_at(const fs::path& user_root, const async::Clock& clock) {
  fs::path root = user_root / "agenda";
  auto shared = shared_for_root(root);
  return AgendaStore(std::move(root), std::move(shared.mutex), clock, std::move(shared.ledger));
}

// The id becomes both a file name and a folder name. With "..", the history path "occurrences/.."
// would mean the agenda root itself, and with an empty id the whole occurrences folder;
// `delete_agenda_item` removes that path as a tree.
Status validate_agenda_item_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos)
    return fail("invalid agenda item id: " + std::string(id));
  return {};
}

fs::path agenda_items_dir(const fs::path& agenda_root) { return agenda_root / "items"; }

// Does not check the id, so callers validate it first. The suffix is appended and not set as an
// extension: "a.b" gives "a.b.json".
fs::path agenda_item_path(const fs::path& agenda_root, std::string_view id) {
  return agenda_items_dir(agenda_root) / (std::string(id) + ".json");
}

fs::path occurrence_dir_path(const fs::path& agenda_root, std::string_view id) {
  return agenda_root / "occurrences" / std::string(id);
}

fs::path occurrence_file_path(const AgendaStore& store, std::string_view id, UtcTime fired_at) {
  // The month of the UTC date: the text form's first seven characters ("YYYY-MM").
  const std::string text = encode(AgendaTime(fired_at)).get<std::string>();
  // A firing on 2026-05-07 goes to "2026-05.jsonl". Names of this form sort by time, which loading
  // relies on when a later line replaces an earlier one.
  return occurrence_dir_path(store.root(), id) / (text.substr(0, 7) + ".jsonl");
}

// The size test must stay first, since the next one reads `participants[0]`. The runner applies
// the same rules when it picks due items, so a stored item that breaks them is passed over and not
// fired.
Status validate_agenda_item_fields(const AgendaItem& item) {
  if (item.participants.size() != 1) return fail("phase1 constraint: participants.len() must be 1");
  if (item.organizer_employee_id != item.participants[0].employee_id)
    return fail("phase1 constraint: organizer must equal participants[0]");
  if (item.override_of) return fail("phase1 constraint: override_of must be None");
  if (!item.rule && !item.skip_dates.empty())
    return fail("phase1 constraint: skip_dates only valid when rule is Some");
  if (item.rule && (!item.rule->by_day.empty() || !item.rule->by_month_day.empty()))
    return fail("phase1 constraint: rule.by_day / by_month_day must be empty");
  return {};
}

// ---- under a held lock ----

Result<AgendaItem> read_agenda_item_locked(const AgendaStore& store, const AgendaLock& lock,
                                           std::string_view id) {
  return read_existing(store, lock, id);
}

// Checks the id but not the item's fields; callers do that where an edit could break them. The
// file is written before the ledger is touched, so a failed write leaves the pending instant
// unchanged.
Status write_agenda_item_locked(const AgendaStore& store, const AgendaLock& lock, const AgendaItem& item) {
  if (auto st = validate_agenda_item_id(item.id); !st) return st;
  if (auto st = serialize_AgendaItem(agenda_item_path(store.root(), item.id), item); !st) return st;
  // The due instant stays pending only while the item written is off it.
  auto& pending = store.ledger(lock).pending;
  // With 09:00 pending, an item written without a next firing keeps the 09:00 entry, while one
  // written with 09:00 as its next firing drops it, the instant being back on the item. An empty
  // `pending_due` drops the entry too, so an edit must carry the value it read.
  if (item.pending_due.at && item.next_fire_at != item.pending_due.at)
    pending.insert_or_assign(item.id, item.pending_due.at->value);
  else if (auto it = pending.find(item.id); it != pending.end())
    pending.erase(it);
  return {};
}

// Ends the gap in which an undone edit can bring a due firing back: a pass at 09:00:20 drops an
// entry for 09:00 and keeps one for 09:01. The runner calls it after its listing under the same
// lock, so no edit falls between the two.
void note_agenda_pass_locked(const AgendaStore& store, const AgendaLock& lock, UtcTime now) {
  std::erase_if(store.ledger(lock).pending, [&](const auto& entry) { return entry.second <= now; });
}

// All or nothing: one item that cannot be read or parsed fails the listing, and the items before
// it are not returned.
Result<std::vector<AgendaItem>> list_agenda_items_locked(const AgendaStore& store, const AgendaLock& lock) {
  auto files = item_files(store);
  if (!files) return fail(files.error());
  std::vector<AgendaItem> out;
  out.reserve(files->size());
  for (const auto& file : *files) {
    auto item = read_item_file(file);
    if (!item) return fail(item.error());
    fill_pending_due(store, lock, *item);
    out.push_back(std::move(*item));
  }
  return out;
}

// The unnamed lock parameter makes the caller show that it holds the lock, which keeps the
// existence check and the append together against a delete.
Status append_agenda_occurrence_locked(const AgendaStore& store, const AgendaLock&,
                                       const Occurrence& occurrence) {
  if (auto st = validate_agenda_item_id(occurrence.agenda_item_id); !st) return st;
  // The history goes with its item: a firing that ends after its item was deleted (under this same lock)
  // must not bring the occurrence folder back.
  if (!item_file_exists(agenda_item_path(store.root(), occurrence.agenda_item_id)))
    return fail(not_found(occurrence.agenda_item_id));
  const fs::path path = occurrence_file_path(store, occurrence.agenda_item_id, occurrence.fired_at);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(platform::os_error("creating " + path.parent_path().string(), ec.value()));
  std::string line = occurrence_line_text(occurrence);
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::os_error("opening " + path.string(), errno));
  // One write per line, so a line is never interleaved with another writer's.
  const ssize_t written = ::write(fd, line.data(), line.size());
  // Saved before `close`, which may overwrite `errno`.
  const int write_errno = errno;
  ::close(fd);
  if (written < 0) return fail(platform::os_error("writing " + path.string(), write_errno));
  // A short write is no system error and sets no `errno`, so it gets a message of its own.
  if (static_cast<std::size_t>(written) != line.size())
    return fail("writing " + path.string() + ": short write");
  return {};
}

Result<std::vector<Occurrence>> load_agenda_occurrences_locked(const AgendaStore& store, const AgendaLock&,
                                                               std::string_view id, std::size_t limit) {
  if (auto st = validate_agenda_item_id(id); !st) return fail(st.error());
  // A deleted item has no history, whatever a folder left behind still holds.
  if (!item_file_exists(agenda_item_path(store.root(), id))) return std::vector<Occurrence>{};
  const fs::path dir = occurrence_dir_path(store.root(), id);
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec || !fs::exists(dir, ec)) return std::vector<Occurrence>{};
  std::vector<fs::path> files;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(platform::os_error("listing " + dir.string(), ec.value()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  if (ec) return fail(platform::os_error("listing " + dir.string(), ec.value()));
  // Directory order is arbitrary. Sorting puts the months in time order, so "later line" below
  // also holds across files.
  std::sort(files.begin(), files.end());

  // Later lines replace earlier ones of the same id; the order of equal firedAt is the map's.
  std::unordered_map<std::string, Occurrence> by_id;
  for (const auto& file : files) {
    auto bytes = storage::read_file_bytes(file);
    if (!bytes) return fail(bytes.error());
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      // The last line may lack its newline: for "A\nB" the first round takes "A" and leaves "B",
      // the second finds no newline, takes "B" and empties `rest`. The views point into `bytes`,
      // which must live until the loop ends.
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.empty()) continue;
      auto occurrence = deserialize_Occurrence(line);
      if (!occurrence) return fail(occurrence.error());
      // The key is a copy because the occurrence is moved into the map in the same call and must
      // keep its own id.
      std::string key = occurrence->id;
      by_id.insert_or_assign(std::move(key), std::move(*occurrence));
    }
  }
  // Sorted by reference, so only the kept ones are copied out.
  std::vector<Occurrence*> order;
  order.reserve(by_id.size());
  // The pointers hold because nothing is inserted into the map from here on.
  for (auto& entry : by_id) order.push_back(&entry.second);
  std::stable_sort(order.begin(), order.end(),
                   [](const Occurrence* a, const Occurrence* b) { return a->fired_at > b->fired_at; });
  std::vector<Occurrence> out;
  // The limit counts distinct occurrences, newest first: firings at 1, 3 and 2 with a limit of 2
  // give 3 and 2. A limit of 0 gives none, and one above the total gives them all.
  const std::size_t kept = std::min(limit, order.size());
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(std::move(*order[i]));
  return out;
}

// ---- the operations ----

Result<AgendaItem> insert_agenda_item(const AgendaStore& store, const AgendaItem& item) {
  auto lock = store.lock();
  if (auto st = validate_agenda_item_id(item.id); !st) return fail(st.error());
  if (auto st = validate_agenda_item_fields(item); !st) return fail(st.error());
  if (auto st = write_agenda_item_locked(store, lock, item); !st) return fail(st.error());
  return item;
}

Result<AgendaItem> load_agenda_item(const AgendaStore& store, std::string_view id) {
  auto lock = store.lock();
  return read_agenda_item_locked(store, lock, id);
}

Result<std::vector<AgendaItem>> load_all_agenda_items(const AgendaStore& store) {
  auto lock = store.lock();
  return list_agenda_items_locked(store, lock);
}

// Replaces the whole item, with the caller's `updated_at` and `next_fire_at` taken as given. The
// fields are checked before the stored item is read, so an invalid item reports its broken
// constraint even when its id is unknown.
Result<AgendaItem> apply_agenda_item_update(const AgendaStore& store, const AgendaItem& item) {
  auto lock = store.lock();
  if (auto st = validate_agenda_item_id(item.id); !st) return fail(st.error());
  if (auto st = validate_agenda_item_fields(item); !st) return fail(st.error());
  auto stored = read_existing(store, lock, item.id);
  if (!stored) return fail(stored.error());
  return replace_checked(store, lock, *stored, item);
}

// `merge` gets the item as stored at this moment and runs with the lock held, so no other edit of
// this agenda is lost in between. It must not call an operation that takes the same lock, as the
// mutex is not recursive.
Result<AgendaItem> update_agenda_item_with(const AgendaStore& store, std::string_view id,
                                           const AgendaItemMerge& merge) {
  auto lock = store.lock();
  auto stored = read_existing(store, lock, id);
  if (!stored) return fail(stored.error());
  auto next = merge(*stored);
  if (!next) return fail(next.error());
  // The id names the file: a changed one would be written as a second item and leave the old one
  // in place.
  if (next->id != stored->id) return fail("agenda item id cannot change: " + std::string(id));
  return replace_checked(store, lock, *stored, *next);
}

namespace {

// A stored item's skipped dates changed under the store's lock; its next firing follows them.
template <class Change>
Result<AgendaItem> change_skip_dates(const AgendaStore& store, std::string_view id, Change change) {
  auto lock = store.lock();
  auto item = read_existing(store, lock, id);
  if (!item) return fail(item.error());
  // The state before the edit, needed below to tell which firing was already due.
  const AgendaItem stored = *item;
  if (auto st = change(*item); !st) return fail(st.error());
  // A skip of another day keeps a firing that is due and not yet claimed; a skip of that very one drops it,
  // and its unskip in the same gap brings it back.
  set_next_fire_after_agenda_edit(stored, *item, store.now());
  // The runner compares this stamp with the one in its deferral table, so an edit also ends the
  // hold-back of a refused firing.
  item->updated_at = store.now();
  if (auto st = write_agenda_item_locked(store, lock, *item); !st) return fail(st.error());
  return item;
}

}  // namespace

Result<AgendaItem> skip_agenda_occurrence(const AgendaStore& store, std::string_view id, UtcTime at) {
  return change_skip_dates(store, id, [at](AgendaItem& item) -> Status {
    // Checked here because the write does not validate fields, and skipped dates on an item
    // without a rule would break the phase-1 constraint.
    if (!item.rule) return fail("skip_dates only valid when rule is Some");
    // Skipping the same instant twice keeps one entry and still succeeds.
    if (std::find(item.skip_dates.begin(), item.skip_dates.end(), AgendaTime(at)) == item.skip_dates.end())
      item.skip_dates.emplace_back(at);
    return {};
  });
}

Result<AgendaItem> unskip_agenda_occurrence(const AgendaStore& store, std::string_view id, UtcTime at) {
  return change_skip_dates(store, id, [at](AgendaItem& item) -> Status {
    // Removes every equal entry; an instant that was not skipped is no error.
    std::erase(item.skip_dates, AgendaTime(at));
    return {};
  });
}

Result<AgendaItem> mark_agenda_item_cancelled(const AgendaStore& store, std::string_view id, UtcTime at) {
  auto lock = store.lock();
  // An id this account has no item for is told as unknown, as every other agenda call tells it.
  auto item = read_existing(store, lock, id);
  if (!item) return fail(item.error());
  // A restore in the same gap brings back the firing that was due.
  if (!item->pending_due.at)
    if (auto due = due_firing_before_edit(*item, store.now())) item->pending_due.at = AgendaTime(*due);
  item->status = AgendaStatus::Cancelled;
  item->next_fire_at.reset();
  item->updated_at = at;
  if (auto st = write_agenda_item_locked(store, lock, *item); !st) return fail(st.error());
  return item;
}

Result<AgendaItem> mark_agenda_item_completed(const AgendaStore& store, std::string_view id) {
  auto lock = store.lock();
  auto item = read_existing(store, lock, id);
  if (!item) return fail(item.error());
  // Any other status, or a firing still ahead, returns the item unchanged and unwritten, as a
  // success. Callers see from the returned status whether it was completed.
  if (item->status != AgendaStatus::Active || item->next_fire_at) return item;
  item->status = AgendaStatus::Completed;
  item->updated_at = store.now();
  if (auto st = write_agenda_item_locked(store, lock, *item); !st) return fail(st.error());
  return item;
}

Result<bool> delete_agenda_item(const AgendaStore& store, std::string_view id) {
  auto lock = store.lock();
  if (auto st = validate_agenda_item_id(id); !st) return fail(st.error());
  const fs::path path = agenda_item_path(store.root(), id);
  // A missing item is `false`, not an error, so deleting twice is harmless.
  if (!item_file_exists(path)) return false;
  std::error_code ec;
  // The item file goes first, because its absence is what makes appending and loading treat the
  // history as gone. If this removal fails, the backup, the history and the ledger are still
  // untouched.
  fs::remove(path, ec);
  if (ec) return fail(platform::os_error("removing " + path.string(), ec.value()));
  fs::path backup = path;
  backup += ".bak";
  fs::remove(backup, ec);  // the backup and the history go with the item; leftovers hold up nothing
  (void)platform::remove_tree(occurrence_dir_path(store.root(), id));
  // Otherwise a new item with the same id would inherit the deleted one's due instant until the
  // next pass.
  if (auto& pending = store.ledger(lock).pending; pending.contains(id)) pending.erase(pending.find(id));
  return true;
}

// Claims a firing by moving the item past it in one locked step. The status and fields are checked
// again on the stored item, since it may have been edited after the caller read its copy.
Result<AgendaItem> start_schedule_occurrence(const AgendaStore& store, std::string_view id, UtcTime start) {
  auto lock = store.lock();
  auto item = read_existing(store, lock, id);
  if (!item) return fail(item.error());
  if (item->status != AgendaStatus::Active) return fail("agenda item not active: " + std::string(id));
  if (auto st = validate_agenda_item_fields(*item); !st) return fail(st.error());
  // Stops at the maximum and does not wrap to 0. The count rises first, so the next instant is
  // computed from an item that already includes this firing.
  if (item->occurrence_count < std::numeric_limits<std::uint32_t>::max()) ++item->occurrence_count;
  item->next_fire_at = compute_next_fire_at(*item, start);
  item->pending_due.at.reset();  // the firing settles what was due
  item->updated_at = store.now();
  if (auto st = write_agenda_item_locked(store, lock, *item); !st) return fail(st.error());
  return item;
}

// Stops at the first failure, and items already rewritten stay orphaned. A repeated call passes
// over those, since only Active and Paused items are changed, and goes on with the rest.
Result<std::size_t> orphan_agenda_items_of(const AgendaStore& store, std::string_view employee_id) {
  auto lock = store.lock();
  auto files = item_files(store);
  if (!files) return fail(files.error());
  std::size_t changed = 0;
  for (const auto& file : *files) {
    auto stored = read_item_file(file);
    if (!stored) return fail(stored.error());
    if (stored->organizer_employee_id != employee_id) continue;
    if (stored->status != AgendaStatus::Active && stored->status != AgendaStatus::Paused) continue;
    // Through the store's own write, as an edit: a firing already due when the organizer goes is kept
    // pending, so making the item active again before the next pass still fires it once.
    fill_pending_due(store, lock, *stored);
    // The edit is made on a copy because the next-firing step below needs the item both before and
    // after it.
    AgendaItem next = *stored;
    next.status = AgendaStatus::Orphaned;
    next.updated_at = store.now();
    set_next_fire_after_agenda_edit(*stored, next, store.now());
    if (auto st = write_agenda_item_locked(store, lock, next); !st) return fail(st.error());
    ++changed;
  }
  return changed;
}

Status append_agenda_occurrence(const AgendaStore& store, const Occurrence& occurrence) {
  auto lock = store.lock();
  return append_agenda_occurrence_locked(store, lock, occurrence);
}

Result<std::vector<Occurrence>> load_agenda_occurrences(const AgendaStore& store, std::string_view id,
                                                        std::size_t limit) {
  auto lock = store.lock();
  return load_agenda_occurrences_locked(store, lock, id, limit);
}

}  // namespace tarvo::runtime::agenda
