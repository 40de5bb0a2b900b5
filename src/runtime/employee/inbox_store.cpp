/*
 * Stores each employee's inbox as a text file with one JSON entry per line, and appends, lists,
 * counts and marks entries in it. Readers copy the lines out under the file's lock and parse them
 * after letting it go, while the two marking methods keep the lock from the read until the new
 * file is in place. The lock is a plain mutex, so code that holds it must not call another
 * function here that takes it. InboxStore answers a badly formed employee id with an empty result;
 * queries without an id walk the employee folders and leave out archived ones.
 */
#include "runtime/employee/inbox_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

#include "common/json.h"
#include "common/json_record.h"
#include "common/shared_per_key.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/employee/employee_record.h"
#include "storage/fs_atomic.h"
#include "storage/path_ids.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Uses the conversation id rules for employee ids: only an id that passes them becomes a folder
// name in the InboxStore methods.
bool safe_employee_id(std::string_view id) { return storage::ConversationIdRules::check(id).has_value(); }

// Whether the file's metadata can be read; the routes treat a file they cannot stat as absent.
bool file_present(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  return !ec && fs::exists(st);
}

// The counter goes up before the mutex is requested and down once it is held, so a thread that
// gets the lock at once is also counted for a moment. The InboxFileLock must outlive the returned
// guard; callers here declare its shared_ptr first, so it is destroyed last.
std::unique_lock<std::mutex> hold(InboxFileLock& lock) {
  ++lock.waiting;
  std::unique_lock guard(lock.mutex);
  --lock.waiting;
  return guard;
}

// Every line of the file without its line end (LF, or CR LF), read through an 8 KiB buffer.
Result<std::vector<std::string>> read_lines(const fs::path& file) {
  std::ifstream in;
  std::vector<char> buffer(kReadBuffer);
  // The buffer is set before the file is opened, because a file stream may ignore one that is set
  // later.
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(file, std::ios::binary);
  if (!in) return fail(Error::os(std::strerror(errno), errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // std::getline has already taken the LF, so "a\r\n" arrives as "a\r" and becomes "a". A line
    // of CR LF alone becomes an empty string and is still pushed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  // The loop ends on a read error as well as at the end of the file, and bad() tells the two
  // apart. Without this check a half-read inbox would pass as whole, and a rewrite would lose the
  // rest.
  if (in.bad()) return fail(Error::os(std::strerror(errno), errno));
  return lines;
}

bool blank(std::string_view line) { return unicode::trim(line).empty(); }

// The file's text lines that are not blank, read under its lock (let go before they are parsed); none
// without the file.
Result<std::vector<std::string>> read_entry_lines(const fs::path& file) {
  std::vector<std::string> out;
  if (!file_present(file)) return out;
  auto lock = inbox_file_lock(file);
  auto guard = hold(*lock);
  auto lines = read_lines(file);
  guard.unlock();
  if (!lines) return fail(lines.error());
  for (auto& line : *lines)
    if (unicode::is_valid_utf8(line) && !blank(line)) out.push_back(std::move(line));
  return out;
}

// Joins the lines with LF and ends the last one too, so {"a", "b"} gives "a\nb\n". The final LF is
// what lets a later append start on a line of its own. An empty list gives a single LF, which
// readers skip as a blank line.
Status write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += '\n';
  return storage::write_atomic(file, text);
}

// Rewrites the file under its lock, every entry passed through `edit`, which answers whether the entry is
// written anew (else its line is kept). Lines that are not text or no entry are kept as they are and blank
// lines dropped. The file is written back, after the store's before_rewrite hook, only when `commit`
// answers true once every line has been seen; the answer says whether it was.
template <class Edit, class Commit>
Result<bool> rewrite_inbox_entries(const fs::path& file, const std::function<void()>& before_rewrite,
                                   Edit&& edit, Commit&& commit) {
  auto lock = inbox_file_lock(file);
  // Held until the function returns, so an append that comes meanwhile waits and lands in the new
  // file, not in the one being replaced.
  auto guard = hold(*lock);
  auto lines = read_lines(file);
  if (!lines) return fail(lines.error());
  std::vector<std::string> out;
  for (auto& line : *lines) {
    // Bytes that are not text cannot be read as an entry; they are kept as they are.
    if (!unicode::is_valid_utf8(line)) {
      out.push_back(std::move(line));
      continue;
    }
    if (blank(line)) continue;
    auto entry = deserialize_InboxEntry(line);
    // `edit` runs only on a line that parsed, and its changes count only when it answers true.
    // Hidden entries come through here too, because this path does not use parse_inbox_line.
    if (!entry || !edit(*entry)) {
      out.push_back(std::move(line));
      continue;
    }
    // The text is built from the struct, so a line stored as an array comes out as an object, and
    // members the reader ignored are not carried over.
    out.push_back(serialize_InboxEntry(*entry));
  }
  // Asked only now because `edit` may find its entry on the last line. When it answers false the
  // file stays untouched, blank lines included.
  if (!commit()) return false;
  if (before_rewrite) before_rewrite();
  if (auto written = write_lines(file, out); !written) return fail(written.error());
  return true;
}

// Stability matters for equal times: such entries keep the order in which they were read, which is
// file order within one inbox.
void sort_newest_first(std::vector<InboxEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const InboxEntry& a, const InboxEntry& b) { return a.created_at > b.created_at; });
}

// Calls `fn` with the inbox file of each employee folder that is not archived and has one. Answers
// false when the employees folder cannot be found and true after a walk; the first failure of `fn`
// ends the walk and is returned. `fail_on_entry_error` decides whether an error while stepping
// through the folder is returned or ends the walk early with what was seen so far.
template <class Fn>
Result<bool> for_each_inbox(const fs::path& employees_dir, bool fail_on_entry_error, Fn&& fn) {
  std::error_code ec;
  if (!fs::exists(fs::status(employees_dir, ec)) || ec) return false;
  fs::directory_iterator it(employees_dir, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (fail_on_entry_error) return fail(Error::os(ec.message(), ec.value()));
      break;
    }
    const fs::path folder = it->path();
    // True means archived. The check belongs to the walk alone: list_entries and unread_count
    // called with an employee's id still read an archived employee's inbox.
    if (read_employee_lifecycle(folder)) continue;
    const fs::path file = folder / "inbox.jsonl";
    if (!file_present(file)) continue;
    if (auto done = fn(file); !done) return fail(done.error());
  }
  // A failed increment makes the iterator equal to `end`, so the loop can stop without reaching
  // the check in its body.
  if (ec && fail_on_entry_error) return fail(Error::os(ec.message(), ec.value()));
  return true;
}

}  // namespace

// An entry without catchup_info is visible; only the prefix counts, whatever follows it.
bool is_hidden_inbox_entry(const InboxEntry& entry) {
  return entry.catchup_info && entry.catchup_info->starts_with(kHiddenCatchupPrefix);
}

Result<InboxEntry> deserialize_InboxEntry(std::string_view line) { return from_json_text<InboxEntry>(line); }

std::optional<InboxEntry> parse_inbox_line(const fs::path& file, std::string_view line) {
  if (!unicode::is_valid_utf8(line)) return std::nullopt;
  // Trimming comes after the UTF-8 check and before parsing, so an indented or padded line still
  // reads as an entry.
  const std::string_view text = unicode::trim(line);
  if (text.empty()) return std::nullopt;
  auto entry = deserialize_InboxEntry(text);
  if (!entry) {
    TLOG_WARN("app_lib::runtime::employee", "[InboxStore] parse error in {}: {}", file.string(),
              entry.error().message());
    return std::nullopt;
  }
  // Hiding depends on a parsed field, so a hidden entry is dropped last and without a warning.
  if (is_hidden_inbox_entry(*entry)) return std::nullopt;
  return std::move(*entry);
}

// ordered_json keeps the members in the order they are assigned, so moving a line here changes the
// text on disk.
nlohmann::ordered_json inbox_entry_json(const InboxEntry& e) {
  // An absent value is written as null instead of being left out, so each entry carries all ten
  // members.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  nlohmann::ordered_json out;
  out["id"] = e.id;
  out["employeeId"] = e.employee_id;
  out["kind"] = std::string(enum_name(e.kind));
  out["title"] = e.title;
  out["summary"] = opt(e.summary);
  out["reportPath"] = opt(e.report_path);
  out["conversationId"] = opt(e.conversation_id);
  out["read"] = e.read;
  out["catchupInfo"] = opt(e.catchup_info);
  out["createdAt"] = format_rfc3339_z(e.created_at);
  return out;
}

std::string serialize_InboxEntry(const InboxEntry& entry) { return to_json_text(inbox_entry_json(entry)); }

fs::path inbox_jsonl_path(const fs::path& employees_dir, std::string_view employee_id) {
  return employees_dir / std::string(employee_id) / "inbox.jsonl";
}

std::shared_ptr<InboxFileLock> inbox_file_lock(const fs::path& file) {
  static SharedPerKey<InboxFileLock> locks;
  std::error_code ec;
  // The key is the absolute, normalised path, so different spellings of one file share a lock:
  // "employees/./a/inbox.jsonl" and "employees/a/inbox.jsonl" give the same key. If the absolute
  // path cannot be had, the path as given is normalised instead.
  fs::path key = fs::absolute(file, ec).lexically_normal();
  if (ec) key = file.lexically_normal();
  return locks.get(key.string());
}

Status append_inbox_entry(const fs::path& file, const InboxEntry& entry) {
  auto lock = inbox_file_lock(file);
  auto guard = hold(*lock);
  // Only into the folder of an employee that still exists: a run that ends after its employee was deleted
  // must not bring the folder back. The deletion holds this lock while it removes the folder.
  std::error_code ec;
  if (!fs::is_regular_file(file.parent_path() / "employee.json", ec))
    return fail("employee not found: " + entry.employee_id);
  // Append mode creates a missing file and leaves existing lines alone, so no temporary file is
  // needed as in a rewrite.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out)
    return fail(Error("failed to open inbox: " + file.string(), Error::os(std::strerror(errno), errno)));
  out << serialize_InboxEntry(entry) << '\n';
  // Flushing here brings a write error, such as a full disk, into the stream's state while it can
  // still be returned; the destructor would swallow it.
  out.flush();
  if (!out) return fail(Error::os(std::strerror(errno), errno));
  return {};
}

// Reads through read_entry_lines, which takes the file's lock for the duration of the read, so the
// caller must not be holding it.
Result<std::vector<InboxEntry>> list_inbox_entries(const fs::path& file, std::uint64_t limit) {
  std::vector<InboxEntry> entries;
  auto lines = read_entry_lines(file);
  if (!lines) return fail(lines.error());
  for (const auto& line : *lines)
    if (auto entry = parse_inbox_line(file, line)) entries.push_back(std::move(*entry));
  sort_newest_first(entries);
  // Cut only after sorting, so the oldest entries go. The cast loses nothing, because `limit` is
  // smaller than the size here.
  if (entries.size() > limit) entries.resize(static_cast<std::size_t>(limit));
  return entries;
}

// A missing or unreadable file, broken JSON and an unknown lifecycle all answer false, so such a
// folder still takes part in for_each_inbox.
bool read_employee_lifecycle(const fs::path& employee_dir) {
  std::ifstream in(employee_dir / "employee.json", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = parse_json(text);
  if (!value || !value->is_object()) return false;
  auto it = value->find("lifecycle");
  if (it == value->end()) return false;
  auto lifecycle = visit_employee_lifecycle(*it);
  return lifecycle && *lifecycle == EmployeeLifecycle::Archived;
}

// Names match exactly, case included; an unknown one maps to Ignored and is not an error.
InboxQueryField visit_inbox_query_field(std::string_view name) {
  if (name == "employeeId") return InboxQueryField::EmployeeId;
  if (name == "limit") return InboxQueryField::Limit;
  return InboxQueryField::Ignored;
}

// The text " Draft " and the object {"label": " Draft "} both give "Draft", while a number, an
// object without a text label and a label of spaces give nothing.
std::optional<std::string> read_label_field(const json& value) {
  const json* text = nullptr;
  if (value.is_string()) {
    text = &value;
  } else if (value.is_object()) {
    auto it = value.find("label");
    if (it != value.end() && it->is_string()) text = &*it;
  }
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = unicode::trim(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` only points into `value`, so the result is copied out.
  return std::string(trimmed);
}

// Types are checked before the values are read, because get_ref throws on a value that is not a
// string; a missing or mistyped member answers false.
bool is_conversation_diagnostics_entry(std::string_view conversation_id, const json& value) {
  if (!value.is_object()) return false;
  auto category = value.find("category");
  auto conversation = value.find("conversationId");
  return category != value.end() && category->is_string() && *category == "diagnostics" &&
         conversation != value.end() && conversation->is_string() &&
         conversation->get_ref<const std::string&>() == conversation_id;
}

Result<InboxEntry> append_inbox_entry(const InboxStore& store, std::string_view employee_id,
                                      InboxEntryKind kind, std::string title,
                                      std::optional<std::string> summary,
                                      std::optional<std::string> report_path,
                                      std::optional<std::string> conversation_id,
                                      std::optional<std::string> catchup_info) {
  InboxEntry entry;
  entry.id = "inbox-" + new_uuid_v4_text();
  entry.employee_id = std::string(employee_id);
  entry.kind = kind;
  entry.title = std::move(title);
  entry.summary = std::move(summary);
  entry.report_path = std::move(report_path);
  entry.conversation_id = std::move(conversation_id);
  entry.read = false;
  entry.catchup_info = std::move(catchup_info);
  // The time is taken before the lock is waited for, so two appends at once may land in the file
  // in the other order. Listing sorts by this time and does not rely on line order.
  entry.created_at = std::chrono::system_clock::now();
  if (auto st = append_inbox_entry(inbox_jsonl_path(store.employees_dir(), employee_id), entry); !st)
    return fail(st.error());
  return entry;
}

Result<std::vector<InboxEntry>> InboxStore::list_entries(const std::optional<std::string>& employee_id,
                                                         std::uint64_t limit) const {
  // Answered without touching the disk, so a zero limit succeeds even where reading would fail.
  if (limit == 0) return std::vector<InboxEntry>{};
  if (employee_id) {
    if (!safe_employee_id(*employee_id)) return std::vector<InboxEntry>{};
    return list_inbox_entries(inbox_jsonl_path(employees_dir_, *employee_id), limit);
  }
  std::vector<InboxEntry> all;
  auto walked = for_each_inbox(employees_dir_, true, [&](const fs::path& file) -> Status {
    // Each inbox is read without a limit, and the limit applies to the merged list: with a limit
    // of 2, times 9 and 5 in one file and 8 and 1 in another give 9 and 8.
    auto entries = list_inbox_entries(file, kNoLimit);
    if (!entries) return fail(entries.error());
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
    return {};
  });
  if (!walked) return fail(walked.error());
  sort_newest_first(all);
  if (all.size() > limit) all.resize(static_cast<std::size_t>(limit));
  return all;
}

Result<std::uint32_t> InboxStore::unread_count(const std::optional<std::string>& employee_id) const {
  std::uint32_t count = 0;
  auto count_file = [&](const fs::path& file) -> Status {
    auto lines = read_entry_lines(file);
    if (!lines) return fail(lines.error());
    for (const auto& line : *lines) {
      // Uses the bare parser, not parse_inbox_line, so a broken line is passed over without a
      // warning on each count.
      auto entry = deserialize_InboxEntry(line);
      if (entry && !entry->read && !is_hidden_inbox_entry(*entry)) ++count;
    }
    return {};
  };
  if (employee_id) {
    if (!safe_employee_id(*employee_id)) return 0u;
    std::error_code ec;
    if (!fs::exists(employees_dir_, ec)) return 0u;
    if (auto counted = count_file(inbox_jsonl_path(employees_dir_, *employee_id)); !counted)
      return fail(counted.error());
    return count;
  }
  // Unlike list_entries, an error while stepping through the folders leaves a partial count. An
  // inbox that cannot be read still fails the whole call.
  auto walked = for_each_inbox(employees_dir_, false, count_file);
  if (!walked) return fail(walked.error());
  return count;
}

Result<bool> InboxStore::mark_read(std::string_view employee_id, std::string_view entry_id) const {
  if (!safe_employee_id(employee_id)) return false;
  const fs::path file = inbox_jsonl_path(employees_dir_, employee_id);
  if (!file_present(file)) return false;
  bool found = false;
  auto rewritten = rewrite_inbox_entries(
      file, before_rewrite,
      [&](InboxEntry& entry) {
        // The walk goes on after a match, so duplicates of the id are marked as well. An entry
        // that was already read also counts as found, and the file is then rewritten.
        if (entry.id == entry_id) {
          entry.read = true;
          found = true;
        }
        return true;  // every entry is written anew, the marked one or not
      },
      [&] { return found; });
  if (!rewritten) return fail(rewritten.error());
  return *rewritten;
}

Result<std::uint64_t> InboxStore::mark_all_read(std::string_view employee_id) const {
  if (!safe_employee_id(employee_id)) return std::uint64_t{0};
  const fs::path file = inbox_jsonl_path(employees_dir_, employee_id);
  if (!file_present(file)) return std::uint64_t{0};
  std::uint64_t marked = 0;
  auto rewritten = rewrite_inbox_entries(
      file, before_rewrite,
      [&](InboxEntry& entry) {
        // Answering false keeps the line of an entry that is already read byte for byte and out of
        // the number: of three entries with one read, two are marked. Hidden unread entries do
        // count, so the number can exceed unread_count.
        if (entry.read) return false;
        entry.read = true;
        ++marked;
        return true;
      },
      [] { return true; });
  if (!rewritten) return fail(rewritten.error());
  return marked;
}

}  // namespace tarvo::runtime::employee
