// Putting the queues of pending.json files back at start.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/pending/pending_file.h"
#include "runtime/pending/pending_marks.h"
#include "runtime/pending/pending_queue.h"
#include "runtime/pending/pending_session_directory.h"

namespace tarvo::runtime::pending {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::pending_queue";

}  // namespace

namespace {

enum class SessionFile { Items, Empty, Missing, Unusable };

// One session's pending.json: its items when it holds some of the current schema; Empty for a valid file
// without items; Unusable (logged, left as it is) for one that cannot be read or is corrupt or foreign.
SessionFile read_session_file(const fs::path& folder, std::vector<events::PendingItem>& items,
                              std::vector<SettledClientMessage>& settled) {
  const fs::path file = folder / kPendingFileName;
  auto text = read_pending_text(file);
  if (!text) {
    TLOG_WARN(kLogTarget, "[pending] cannot read {}: {}", file.string(), text.error().full_text());
    return SessionFile::Unusable;
  }
  if (!*text) return SessionFile::Missing;
  auto parsed = parse_pending_file(**text);
  if (!parsed) {
    TLOG_WARN(kLogTarget, "[pending] corrupt {}: {}; ignoring", file.string(), parsed.error().full_text());
    return SessionFile::Unusable;
  }
  if (parsed->schema_version != kPendingSchemaVersion) {
    TLOG_WARN(kLogTarget, "[pending] schema {} != current {} at {}; ignoring", parsed->schema_version,
              kPendingSchemaVersion, file.string());
    return SessionFile::Unusable;
  }
  // The platform ids settled lately are kept as long as a restart may be handed their messages again.
  const auto now = std::chrono::system_clock::now();
  for (auto& one : settled_clients_of(**text))
    if (now - one.at < kPendingDrainedRetention) settled.push_back(std::move(one));
  if (parsed->items.empty() && settled.empty()) return SessionFile::Empty;
  items = std::move(parsed->items);
  return SessionFile::Items;
}

// Every session folder of `root`, each read with `visit(session_id, folder)`.
template <class Visit>
Status for_each_session_folder(const fs::path& root, Visit&& visit) {
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec || !fs::exists(root, ec)) return {};
  fs::directory_iterator it(root, ec);
  if (ec) return fail(platform::os_error("list " + root.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string session_id = it->path().filename().string();
    if (!unicode::is_valid_utf8(session_id)) continue;
    visit(std::move(session_id), it->path());
  }
  if (ec) return fail(platform::os_error("list " + root.string(), ec.value()));
  return {};
}

}  // namespace

Result<std::vector<LoadedPendingSession>> load_pending_files(const fs::path& root) {
  std::vector<LoadedPendingSession> loaded;
  Status listed = for_each_session_folder(root, [&](std::string session_id, const fs::path& folder) {
    std::vector<events::PendingItem> items;
    std::vector<SettledClientMessage> settled;
    if (read_session_file(folder, items, settled) == SessionFile::Items)
      loaded.push_back(LoadedPendingSession{std::move(session_id), std::move(items), std::move(settled)});
  });
  if (!listed) return fail(listed.error());
  return loaded;
}

Result<std::vector<LoadedPendingSession>> load_pending_sessions(const PendingSessionDirectory& directory) {
  const fs::path root = directory.store_root();
  const std::optional<fs::path> marks = directory.queue_marks_dir();
  if (!marks) return load_pending_files(root);
  std::vector<LoadedPendingSession> loaded;
  std::error_code ec;
  // No conversations yet: nothing to restore, and nothing is laid (the first queue's write makes the
  // folder, and the start after it reads the one conversation there is).
  if (!fs::exists(root, ec)) return loaded;
  if (pending_marks_complete(*marks)) {
    auto named = marked_pending_sessions(*marks);
    if (!named) return fail(named.error());
    for (std::string& session_id : *named) {
      std::vector<events::PendingItem> items;
      std::vector<SettledClientMessage> settled;
      const fs::path folder = root / session_id;
      switch (read_session_file(folder, items, settled)) {
        case SessionFile::Items:
          loaded.push_back(LoadedPendingSession{std::move(session_id), std::move(items), std::move(settled)});
          break;
        case SessionFile::Empty:  // the emptied file stays; only its mark goes
        case SessionFile::Missing:
          unmark_pending_session(*marks, session_id);
          break;
        case SessionFile::Unusable:
          break;  // kept, and named, for people to look at
      }
    }
    return loaded;
  }
  // A home from before the marks: read every folder once and lay the marks (none for an emptied file).
  Status marked{};
  Status listed = for_each_session_folder(root, [&](std::string session_id, const fs::path& folder) {
    std::vector<events::PendingItem> items;
    std::vector<SettledClientMessage> settled;
    switch (read_session_file(folder, items, settled)) {
      case SessionFile::Items:
      case SessionFile::Unusable:
        if (marked) marked = mark_pending_session(*marks, session_id);
        if (!items.empty() || !settled.empty())
          loaded.push_back(LoadedPendingSession{std::move(session_id), std::move(items), std::move(settled)});
        break;
      case SessionFile::Empty:
      case SessionFile::Missing:
        break;
    }
  });
  if (!listed) return fail(listed.error());
  // Marked whole only once every queue on file is named; otherwise the next start scans again.
  if (marked) marked = set_pending_marks_complete(*marks);
  if (!marked)
    TLOG_WARN(kLogTarget, "[pending] cannot lay the queue marks in {}: {}", marks->string(),
              marked.error().full_text());
  return loaded;
}

namespace {

// A clock set back after an item arrived may date its stored message a little before the arrival.
constexpr std::chrono::hours kArrivalSlack{1};

bool outcome_was_sent(const events::PendingItem& item) {
  return item.message_metadata && item.message_metadata->is_object() &&
         item.message_metadata->value(kPendingOutcomeSentKey, false);
}

// The stored message ids that tell whether a restored item's turn began before the stop.
std::set<std::string> wanted_message_ids(const std::vector<events::PendingItem>& items) {
  std::set<std::string> wanted;
  for (const auto& item : items)
    if (!outcome_was_sent(item)) wanted.insert(stored_user_message_id(item.id));
  return wanted;
}

// The earliest arrival of the items, less the slack; none when one of them has no readable time (then the
// whole log is looked through).
std::optional<std::chrono::system_clock::time_point> earliest_arrival(const std::vector<events::PendingItem>& items) {
  std::optional<std::chrono::system_clock::time_point> earliest;
  for (const auto& item : items) {
    auto at = parse_rfc3339(item.received_at);
    if (!at) return std::nullopt;
    if (!earliest || *at < *earliest) earliest = *at;
  }
  if (earliest) *earliest -= kArrivalSlack;
  return earliest;
}

// The loader's own outcome, kept apart from a failure of the blocking task that ran it.
struct LoadOutcome {
  Result<std::vector<LoadedPendingSession>> sessions;
  std::vector<bool> archived;
  std::vector<std::vector<events::PendingItem>> interrupted;  // per session: stored before the stop
};

}  // namespace

async::Task<Status> PendingQueueManager::restore_pending_queue() {
  auto directory = directory_;
  MetadataUpgrade upgrade;
  {
    std::lock_guard lock(listener_mutex_);
    upgrade = metadata_upgrade_;
  }
  // conv.json reads for the archived check happen here too, off the I/O thread and outside the lock.
  auto load = [directory, upgrade]() -> LoadOutcome {
    LoadOutcome outcome{load_pending_sessions(*directory), {}, {}};
    if (outcome.sessions) {
      for (auto& s : *outcome.sessions) {
        if (upgrade)
          for (auto& item : s.items)
            if (auto upgraded = upgrade(item)) item.message_metadata = std::move(*upgraded);
        outcome.archived.push_back(directory->is_archived(s.session_id));
        // An item whose turn stored its message before the stop is answered already, and one whose outcome
        // was on its way to the sender has it: neither is run again.
        // Only the queued items' own messages are looked for, from the log's end back to the first item's
        // arrival: an emptied queue reads nothing of its conversation, a long one only its latest turns.
        const std::set<std::string> stored =
            stored_message_ids(*directory, s.session_id, wanted_message_ids(s.items), earliest_arrival(s.items));
        auto& interrupted = outcome.interrupted.emplace_back();
        std::erase_if(s.items, [&](const events::PendingItem& item) {
          const bool outcome_sent = outcome_was_sent(item);
          if (!outcome_sent && !stored.contains(stored_user_message_id(item.id))) return false;
          interrupted.push_back(item);
          return true;
        });
      }
    }
    return outcome;
  };
  Result<LoadOutcome> joined = co_await async::run_blocking(std::move(load));
  if (!joined) co_return fail("join: " + joined.error().full_text());
  if (!joined->sessions) co_return fail(joined->sessions.error());

  std::vector<std::string> refilled;
  std::vector<std::pair<std::string, events::PendingItem>> told;
  {
    auto states = lock_states();
    auto& sessions = *joined->sessions;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      if (joined->archived[i]) continue;
      SessionState& state = (*states)[sessions[i].session_id];
      // The messages settled lately before the stop stay known by their platform ids, for what is left of
      // their retention.
      const auto mono_now = clock_->now();
      const auto wall_now = clock_->wall_now();
      for (const auto& settled : sessions[i].settled_clients) {
        const auto age = wall_now - settled.at;
        if (age >= kPendingDrainedRetention) continue;
        const auto at = mono_now - std::chrono::duration_cast<async::Clock::MonoTime::duration>(
                                       std::max(age, decltype(age)::zero()));
        state.recently_settled_clients.emplace_back(settled.id, at);
      }
      // In flight, so on file with the rest, until the listener settles it.
      for (auto& item : joined->interrupted[i]) {
        const bool known = std::any_of(state.in_flight.begin(), state.in_flight.end(),
                                       [&](const auto& f) { return f.id == item.id; });
        if (known) continue;
        state.in_flight.push_back(item);
        told.emplace_back(sessions[i].session_id, std::move(item));
      }
      for (auto& item : sessions[i].items) {
        const bool drained = std::any_of(state.recently_drained.begin(), state.recently_drained.end(),
                                         [&](const auto& d) { return d.first == item.id; });
        if (!drained) {
          state.restored_ids.insert(item.id);
          state.items.push_back(std::move(item));
        }
      }
      if (!state.items.empty()) refilled.push_back(sessions[i].session_id);
    }
  }
  for (const auto& id : refilled) kick_pending_session(id);
  InterruptedListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = interrupted_listener_;
  }
  if (listener)
    for (const auto& [session_id, item] : told) listener(session_id, item);
  co_return Status{};
}

void PendingQueueManager::set_answered_alone(PendingAloneRule rule) {
  std::lock_guard lock(listener_mutex_);
  answered_alone_ = std::move(rule);
}

void PendingQueueManager::set_restored_metadata_upgrade(MetadataUpgrade upgrade) {
  std::lock_guard lock(listener_mutex_);
  metadata_upgrade_ = std::move(upgrade);
}

void PendingQueueManager::set_interrupted_listener(InterruptedListener listener) {
  std::lock_guard lock(listener_mutex_);
  interrupted_listener_ = std::move(listener);
}

}  // namespace tarvo::runtime::pending
