/*
 * Stores task records as JSON files under a root folder and hands out their ids from a counter
 * file kept there. The public writing calls take the root's lock through hold() and pass on to
 * their *_held twins; a caller with several steps takes the lock once and calls the twins itself.
 * Adding a task is two calls, allocate_task_id() and then create_task_record() with that id in the
 * record. Loading and listing take no lock and rely on writes that swap in a whole file.
 */
#include "runtime/task/task_v2_store.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/digits.h"
#include "common/json_record.h"
#include "common/shared_per_key.h"
#include "common/unicode.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::runtime::task {

namespace fs = std::filesystem;

namespace {

// Gives one key to the different spellings of a folder, since the key decides which lock a store
// gets. weakly_canonical also accepts a root that is not on disk yet; if it fails, the plain
// absolute path is used. Trailing slashes go, so "/data/tasks/" and "/data/tasks" agree, while "/"
// itself stays.
std::string root_identity(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) canonical = fs::absolute(root, ec);
  std::string key = canonical.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// False for a missing path and also for one whose status cannot be read.
bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that is already there is no error, so this can run before every write.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os("create " + dir.string() + ": " + ec.message(), ec.value()));
  return {};
}

// Through a fresh temporary beside the target, which the start-up sweep knows in every task list's folder;
// the rename leaves a reader the old or the new file.
Status write_task_record_file(const fs::path& target, std::string_view content) {
  return storage::write_atomic_in_swept_folder(target, content);
}

// Looks at the last dot only: "7.json" passes, "7.json.bak" does not. The high-water mark fails
// the test too, which matters for the empty list name, whose folder is the root where the mark
// lies.
bool has_json_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "json";
}

Result<TaskRecord> read_task_file(const fs::path& file) {
  auto bytes = storage::read_file_bytes(file);
  if (!bytes) return fail(bytes.error().context("failed to read task file " + file.string()));
  // Tested before parsing, so broken bytes are reported with the file's path; an error from the
  // JSON parser is passed on as it is.
  if (!unicode::is_valid_utf8(*bytes))
    return fail(
        Error("stream did not contain valid UTF-8").context("failed to read task file " + file.string()));
  return task_record_from_json(*bytes);
}

}  // namespace

std::string task_record_to_json(const TaskRecord& record) { return tarvo::to_json_pretty(record); }

Result<TaskRecord> task_record_from_json(std::string_view text) {
  return tarvo::from_json_text<TaskRecord>(text);
}

// No dot or slash survives, so a name cannot climb out of its folder: "../x" becomes "---x".
// Different names can give one result, as "a.b" and "a-b" both give "a-b".
std::string sanitize_task_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = unicode::next_scalar(name, pos);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

std::uint64_t parse_high_water_mark(std::string_view text) {
  return parse_unsigned<std::uint64_t>(unicode::trim(text)).value_or(0);
}

// Compares ids as numbers, so "9" comes before "10", which text order would reverse.
std::uint64_t task_sort_key(std::string_view id) {
  return parse_unsigned<std::uint64_t>(id).value_or(std::numeric_limits<std::uint64_t>::max());
}

TaskV2Store TaskV2Store::open(fs::path root) {
  // The locks of the roots in use, by canonical path, so all values open at one time on one folder share
  // one. Never destroyed: values may be dropped during exit.
  static auto* locks = new SharedPerKey<Lock>;
  // The key must be taken before the next line moves root away.
  auto lock = locks->get(root_identity(root));
  return TaskV2Store(std::move(root), std::move(lock));
}

fs::path TaskV2Store::list_dir(std::string_view list_name) const {
  if (list_name.empty()) return root_;
  return root_ / sanitize_task_name(list_name);
}

fs::path TaskV2Store::task_file(std::string_view list_name, std::string_view id) const {
  return list_dir(list_name) / (sanitize_task_name(id) + ".json");
}

Result<TaskV2Store::Hold> TaskV2Store::hold() const {
  // Counts the caller only while it is inside lock(). The count drops before the guard is
  // examined, so a poisoned lock leaves it balanced as well.
  ++lock_->waiting;
  auto guard = lock_->mutex.lock(kTaskListPoisonedText);
  --lock_->waiting;
  if (!guard) return fail(guard.error());
  return Hold(std::move(*guard));
}

// The Hold is not read; asking for one makes the caller take a lock first. With "41" in the mark
// this writes "42" and returns 42; without a mark it starts at 1. If the write fails, no id is
// given out.
Result<std::uint64_t> TaskV2Store::allocate_task_id_held(const Hold&) {
  if (auto st = ensure_dir(root_); !st) return fail(st.error());
  const fs::path mark = high_water_mark_file();
  std::uint64_t last = 0;
  if (exists_no_error(mark)) {
    auto text = storage::read_file_bytes(mark);
    if (!text) return fail(text.error());
    last = parse_high_water_mark(*text);
  }
  // One more would wrap to 0 and start handing out old ids again.
  if (last == std::numeric_limits<std::uint64_t>::max())
    return fail("task id space exhausted: the high-water mark is at its largest value");
  const std::uint64_t next = last + 1;
  if (auto st = write_task_record_file(mark, std::to_string(next)); !st) return fail(st.error());
  return next;
}

Status TaskV2Store::create_task_record_held(const Hold&, std::string_view list_name,
                                            const TaskRecord& record) {
  if (auto st = ensure_dir(list_dir(list_name)); !st) return st;
  const fs::path file = task_file(list_name, record.id);
  // The write replaces whatever is at the target, so this test is what protects an existing task.
  // The lock keeps another store on the same root from creating the file in between.
  if (exists_no_error(file)) return fail("task already exists: " + record.id);
  return write_task_record_file(file, task_record_to_json(record));
}

Status TaskV2Store::update_task_record_held(const Hold&, std::string_view list_name,
                                            const TaskRecord& record) {
  if (auto st = ensure_dir(list_dir(list_name)); !st) return st;
  const fs::path file = task_file(list_name, record.id);
  // Keeps an update from bringing back a task that has been deleted.
  if (!exists_no_error(file)) return fail("task not found: " + record.id);
  return write_task_record_file(file, task_record_to_json(record));
}

// A missing file gives false, not an error, so deleting twice is harmless. The mark is left alone,
// so the id does not come free.
Result<bool> TaskV2Store::delete_task_record_held(const Hold&, std::string_view list_name,
                                                  std::string_view id) {
  const fs::path file = task_file(list_name, id);
  if (!exists_no_error(file)) return false;
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(Error::os("remove " + file.string() + ": " + ec.message(), ec.value()));
  return true;
}

Result<std::uint64_t> TaskV2Store::allocate_task_id() {
  // The hold lives until the function returns, so reading the mark and writing it back are one
  // step for other callers. The three wrappers below work the same way.
  auto h = hold();
  if (!h) return fail(h.error());
  return allocate_task_id_held(*h);
}

Status TaskV2Store::create_task_record(std::string_view list_name, const TaskRecord& record) {
  auto h = hold();
  if (!h) return fail(h.error());
  return create_task_record_held(*h, list_name, record);
}

Status TaskV2Store::update_task_record(std::string_view list_name, const TaskRecord& record) {
  auto h = hold();
  if (!h) return fail(h.error());
  return update_task_record_held(*h, list_name, record);
}

Result<bool> TaskV2Store::delete_task_record(std::string_view list_name, std::string_view id) {
  auto h = hold();
  if (!h) return fail(h.error());
  return delete_task_record_held(*h, list_name, id);
}

Result<std::optional<TaskRecord>> TaskV2Store::load_task_record(std::string_view list_name,
                                                                std::string_view id) const {
  const fs::path file = task_file(list_name, id);
  // A missing task is a success with an empty optional; failure is kept for a file that is there
  // but cannot be read or parsed.
  if (!exists_no_error(file)) return std::optional<TaskRecord>();
  auto record = read_task_file(file);
  if (!record) return fail(record.error());
  return std::optional(std::move(*record));
}

Result<std::vector<TaskRecord>> TaskV2Store::list_task_records(std::string_view list_name) const {
  const fs::path dir = list_dir(list_name);
  // A list that has had no task written has no folder yet, and counts as empty.
  if (!exists_no_error(dir)) return std::vector<TaskRecord>();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::os("read dir " + dir.string() + ": " + ec.message(), ec.value()));
  std::vector<TaskRecord> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_json_extension(it->path().filename().string())) continue;
    auto record = read_task_file(it->path());
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops by its own
  // condition. Without this test a listing cut short would pass for a complete one.
  if (ec) return fail(Error::os("read dir " + dir.string() + ": " + ec.message(), ec.value()));
  // Ids that are not numbers all share the largest key; the stable sort leaves them in the order
  // the folder gave them, which is not specified.
  std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
    return task_sort_key(a.id) < task_sort_key(b.id);
  });
  return records;
}

}  // namespace tarvo::runtime::task
