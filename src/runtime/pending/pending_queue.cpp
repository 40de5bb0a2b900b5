#include "runtime/pending/pending_queue.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/pending/pending_file.h"
#include "runtime/pending/pending_marks.h"
#include "storage/file_store/deleted_conversations.h"

namespace tarvo::runtime::pending {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::pending_queue";
constexpr const char* kLookupFailedText = "无法确认对话是否已归档：";

// A spawned task starts inline when spawned from an I/O thread; tasks spawned under the pending mutex
// begin with this so they take the mutex only after the spawner let go of it.
async::Task<void> yield_to_spawner() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable_t<async::Executor>{});
}

}  // namespace

std::string enqueue_error_debug_text(const EnqueueError& error) {
  if (const auto* full = std::get_if<enqueue_error::QueueFull>(&error))
    return fmt::format("QueueFull {{ limit: {} }}", full->limit);
  if (std::holds_alternative<enqueue_error::SessionDeleted>(error)) return "SessionDeleted";
  if (const auto* failed = std::get_if<enqueue_error::LookupFailed>(&error))
    return std::string(kLookupFailedText) + failed->reason;
  return "SessionArchived";
}

std::string duration_debug_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  auto with_unit = [](std::int64_t value, std::int64_t unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    std::int64_t rest = value % unit;
    if (rest != 0) {
      std::string frac = std::to_string(rest);
      std::int64_t digits = 0;
      for (std::int64_t u = unit; u > 1; u /= 10) ++digits;
      frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + suffix;
  };
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

std::shared_ptr<PendingQueueManager> PendingQueueManager::create(
    std::shared_ptr<run::RuntimeRunRegistry> registry, events::EventBus bus,
    std::shared_ptr<PendingSessionDirectory> directory, async::Executor executor, async::Clock& clock) {
  return std::shared_ptr<PendingQueueManager>(new PendingQueueManager(
      std::move(registry), std::move(bus), std::move(directory), std::move(executor), clock));
}

PendingQueueManager::PendingQueueManager(std::shared_ptr<run::RuntimeRunRegistry> registry,
                                         events::EventBus bus,
                                         std::shared_ptr<PendingSessionDirectory> directory,
                                         async::Executor executor, async::Clock& clock)
    : registry_(std::move(registry)),
      bus_(std::move(bus)),
      directory_(std::move(directory)),
      executor_(std::move(executor)),
      clock_(&clock) {}

async::PoisonMutex<PendingQueueManager::States>::Guard PendingQueueManager::lock_states() {
  auto guard = states_.lock(kPendingMutexPoisonedText);
  if (!guard) throw PendingMutexPoisoned();
  return std::move(*guard);
}

void PendingQueueManager::forget_if_settled(States& states, States::iterator it) {
  if (it == states.end()) return;
  SessionState& state = it->second;
  if (!state.recently_drained.empty()) {
    const auto now = clock_->now();
    if (now >= async::Clock::MonoTime::min() + kPendingDrainedRetention) {
      const auto horizon = now - kPendingDrainedRetention;
      while (!state.recently_drained.empty() && state.recently_drained.front().second < horizon)
        state.recently_drained.pop_front();
    }
  }
  if (!state.recently_settled_clients.empty()) {
    const auto now = clock_->now();
    if (now >= async::Clock::MonoTime::min() + kPendingDrainedRetention) {
      const auto horizon = now - kPendingDrainedRetention;
      while (!state.recently_settled_clients.empty() &&
             state.recently_settled_clients.front().second < horizon)
        state.recently_settled_clients.pop_front();
    }
  }
  // A fresh state is what a later call finds for an unknown session; anything else has to stay.
  const bool settled =
      state.items.empty() && state.in_flight.empty() && state.parked.empty() && state.answered.empty() &&
      !state.purged && state.recently_drained.empty() && state.recently_settled_clients.empty() &&
      !state.drain_task && state.retry_count == 0 && !state.dispatching && !state.draining &&
      !state.writer_running && state.writes_started == state.writes_requested && state.write_waiters.empty();
  if (settled) states.erase(it);
}

std::size_t PendingQueueManager::tracked_sessions() {
  auto states = lock_states();
  return states->size();
}

namespace {

// A chat's message in flight whose outcome its channel has not delivered yet: the turn in front of what
// waits is not over until it has.
bool delivering_to_chat(const std::vector<events::PendingItem>& in_flight) {
  return std::any_of(in_flight.begin(), in_flight.end(), [](const events::PendingItem& i) {
    return std::holds_alternative<events::output_binding::Im>(i.output_binding);
  });
}

}  // namespace

bool PendingQueueManager::session_busy(const std::string& session_id) {
  auto runs = run::lock_run_registry(*registry_);
  auto it = runs->find(session_id);
  return it != runs->end() && it->second.state == run::RunState::Active;
}

// ---- pending.json ----

void PendingQueueManager::request_write(const std::string& session_id, SessionState& state,
                                        const char* failure_log) {
  ++state.writes_requested;
  if (failure_log) state.write_failure_log = failure_log;
  if (state.writer_running) return;
  state.writer_running = true;
  auto self = shared_from_this();
  auto writer = async::spawn(executor_, [self, session_id]() -> async::Task<void> {
    co_await yield_to_spawner();
    co_await run_writer(self, session_id);
  });
  std::lock_guard lock(background_mutex_);
  std::erase_if(writers_, [](const async::TaskHandle& t) { return t.is_finished(); });
  writers_.push_back(std::move(writer));
}

async::Task<void> PendingQueueManager::run_writer(std::shared_ptr<PendingQueueManager> self,
                                                  std::string session_id) {
  for (;;) {
    std::uint64_t generation = 0;
    std::vector<events::PendingItem> items;
    std::vector<SettledClientMessage> settled;
    const char* failure_log = nullptr;
    bool purged = false;
    {
      auto states = self->lock_states();
      auto it = states->try_emplace(session_id).first;
      SessionState& state = it->second;
      if (state.writes_started == state.writes_requested) {
        state.writer_running = false;
        self->forget_if_settled(*states, it);
        co_return;
      }
      generation = state.writes_requested;
      state.writes_started = generation;
      // In-flight items first: they were accepted before anything still queued.
      items = state.in_flight;
      items.insert(items.end(), state.parked.begin(), state.parked.end());
      items.insert(items.end(), state.answered.begin(), state.answered.end());
      items.insert(items.end(), state.items.begin(), state.items.end());
      for (const auto& [id, at] : state.recently_settled_clients)
        settled.push_back(SettledClientMessage{
            id, self->clock_->wall_now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               self->clock_->now() - at)});
      purged = state.purged;
      failure_log = std::exchange(state.write_failure_log, nullptr);
    }
    auto directory = self->directory_;
    auto write = [directory, session_id, items = std::move(items), settled = std::move(settled),
                  purged]() -> Status {
      const std::optional<fs::path> marks = directory->queue_marks_dir();
      // A deleted conversation's queue goes with its file, and a missing folder is never made for it.
      if (purged) {
        if (auto folder = existing_session_dir(*directory, session_id)) {
          std::error_code ec;
          fs::remove(*folder / kPendingFileName, ec);
          fs::remove(*folder / (std::string(kPendingFileName) + ".bak"), ec);
          if (ec)
            return fail(platform::os_error("remove " + (*folder / kPendingFileName).string(), ec.value()));
        }
        if (marks) unmark_pending_session(*marks, session_id);
        return {};
      }
      // An emptied queue keeps its file, with no items (and the platform ids settled lately, which a start
      // must still know); none is made where there was none. Its mark goes once nothing is left to restore,
      // so that a start never reads the emptied file: the mark after the file, as a stop between the two
      // leaves a mark that the next start drops.
      if (items.empty()) {
        auto folder = existing_session_dir(*directory, session_id);
        std::error_code ec;
        if (folder && fs::exists(*folder / kPendingFileName, ec))
          if (auto kept = write_pending(*folder / kPendingFileName, items, settled); !kept) return kept;
        if (marks && settled.empty()) unmark_pending_session(*marks, session_id);
        return {};
      }
      auto folder = directory->session_dir(session_id);
      if (!folder) return {};  // nobody signed in: the queue lives in memory only
      // Marked before the file holds items, so that a start which reads only the marks never misses it.
      if (marks)
        if (auto marked = mark_pending_session(*marks, session_id); !marked) return marked;
      return write_pending(*folder / kPendingFileName, items, settled);
    };
    Result<void> written = co_await async::run_blocking(std::move(write));
    if (!written && failure_log) TLOG_WARN(kLogTarget, "{}{}", failure_log, written.error().full_text());
    std::vector<async::OneshotSender<WriteDone>> done;
    {
      auto states = self->lock_states();
      auto& waiters = (*states)[session_id].write_waiters;
      auto covered = std::stable_partition(waiters.begin(), waiters.end(),
                                           [&](const auto& w) { return w.first > generation; });
      for (auto it = covered; it != waiters.end(); ++it) done.push_back(std::move(it->second));
      waiters.erase(covered, waiters.end());
    }
    for (auto& tx : done) (void)tx.send(WriteDone{written});  // a waiter that went away needs nothing
  }
}

async::OneshotReceiver<PendingQueueManager::WriteDone> PendingQueueManager::request_write_waited(
    const std::string& session_id, SessionState& state, const char* failure_log) {
  auto [tx, rx] = async::make_oneshot<WriteDone>();
  state.write_waiters.emplace_back(state.writes_requested + 1, std::move(tx));
  request_write(session_id, state, failure_log);
  return std::move(rx);
}

async::Task<void> PendingQueueManager::await_write(async::OneshotReceiver<WriteDone> done,
                                                   std::string session_id) {
  auto written = co_await done.receive();
  if (!written)
    TLOG_WARN(kLogTarget, "[pending] write of session {} not confirmed: {}", session_id,
              written.error().full_text());
}

async::Task<Status> PendingQueueManager::write_and_wait(std::string session_id) {
  auto [tx, rx] = async::make_oneshot<WriteDone>();
  {
    auto states = lock_states();
    SessionState& state = (*states)[session_id];
    state.write_waiters.emplace_back(state.writes_requested + 1, std::move(tx));
    request_write(session_id, state, nullptr);
  }
  auto done = co_await rx.receive();
  if (!done) co_return fail(done.error());
  co_return done->status;
}

bool PendingQueueManager::pending_writes_idle(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  return it == states->end() || !it->second.writer_running;
}

async::Task<void> PendingQueueManager::emit(std::string session_id, events::RuntimeEvent event,
                                            const char* failure_log) {
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  events::RuntimeEventEnvelope envelope =
      events::build_runtime_event_envelope(session_id, kPendingEventRunId, std::move(event));
  Status emitted = co_await events::emit_runtime_event(bus_, std::move(envelope));
  if (!emitted) TLOG_WARN(kLogTarget, "{}{}", failure_log, emitted.error().full_text());
}

// ---- enqueue, remove, snapshot ----

async::Task<EnqueueResult> PendingQueueManager::enqueue_pending_item(std::string session_id,
                                                                     events::PendingItem item) {
  if (is_purged(session_id)) co_return tl::unexpected(EnqueueError(enqueue_error::SessionDeleted{}));
  auto directory = directory_;
  auto check_archived = [directory, session_id]() -> Result<bool> {
    if (auto why = directory->unavailable()) return fail(*why);
    return directory->is_archived(session_id);
  };
  Result<bool> archived = co_await async::run_blocking(std::move(check_archived));
  if (!archived)
    co_return tl::unexpected(EnqueueError(enqueue_error::LookupFailed{archived.error().full_text()}));
  if (*archived) co_return tl::unexpected(EnqueueError(enqueue_error::SessionArchived{}));

  bool suspended = false;
  {
    auto runs = run::lock_run_registry(*registry_);
    auto it = runs->find(session_id);
    suspended = it != runs->end() && it->second.state == run::RunState::SuspendedForHuman;
  }
  if (suspended) {
    // Looked up again: the run may have been answered meanwhile.
    auto runs = run::lock_run_registry(*registry_);
    auto it = runs->find(session_id);
    std::optional<std::string> text;
    if (it != runs->end() && it->second.state == run::RunState::SuspendedForHuman)
      text = it->second.suspension_reason;
    co_return enqueue_outcome::AwaitingConfirmation{std::move(text)};
  }

  std::vector<events::PendingItem> snapshot;
  bool schedule = false;
  std::optional<async::OneshotReceiver<WriteDone>> written;
  std::optional<PendingChatRequest> dispatch_now;
  {
    auto states = lock_states();
    SessionState& state = (*states)[session_id];
    if (state.purged) co_return tl::unexpected(EnqueueError(enqueue_error::SessionDeleted{}));
    const bool busy = session_busy(session_id);
    const std::size_t n = state.items.size();
    const bool delivering = delivering_to_chat(state.in_flight);
    if (!busy && n == 0 && !state.dispatching && !state.draining && !delivering) {
      state.dispatching = true;
      // Kept on file until its run stores it, so that the answer "running" survives a crash.
      state.in_flight.push_back(item);
      dispatch_now = chat_request_for_item(session_id, item);
    } else {
      if (n >= kPendingQueueCapacity) co_return tl::unexpected(EnqueueError(enqueue_error::QueueFull{}));
      state.items.push_back(item);
      schedule = !busy && !state.dispatching && !state.draining && !delivering;
      snapshot = state.items;
    }
    written.emplace(request_write_waited(session_id, state, "[pending] write_pending failed: "));
  }
  if (dispatch_now) {
    co_await await_write(std::move(*written), session_id);
    co_return enqueue_outcome::DispatchNow{std::move(*dispatch_now)};
  }
  // The answer "queued" waits until the item is on file.
  co_await await_write(std::move(*written), session_id);
  events::RuntimeEvent queued = events::event::PendingQueued{std::move(item)};
  co_await emit(session_id, std::move(queued), "[pending] emit PendingQueued failed: ");
  if (schedule) kick_pending_session(session_id);
  co_return enqueue_outcome::Queued{std::move(snapshot)};
}

async::Task<bool> PendingQueueManager::remove_pending_item(std::string session_id, std::string item_id) {
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) co_return false;
    auto& items = it->second.items;
    auto kept = std::remove_if(items.begin(), items.end(),
                               [&](const events::PendingItem& i) { return i.id == item_id; });
    if (kept == items.end()) co_return false;
    items.erase(kept, items.end());
    request_write(session_id, it->second, "[pending] write_pending on remove failed: ");
  }
  events::RuntimeEvent removed = events::event::PendingRemoved{item_id};
  co_await emit(session_id, std::move(removed), "[pending] emit PendingRemoved failed: ");
  co_return true;
}

std::vector<events::PendingItem> PendingQueueManager::pending_items_snapshot(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  return it == states->end() ? std::vector<events::PendingItem>{} : it->second.items;
}

std::vector<events::PendingItem> PendingQueueManager::in_flight_items(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  return it == states->end() ? std::vector<events::PendingItem>{} : it->second.in_flight;
}

std::optional<events::PendingItem> PendingQueueManager::item_held(const std::string& session_id,
                                                                  const std::string& item_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end()) return std::nullopt;
  for (const auto* items : {&it->second.in_flight, &it->second.parked, &it->second.answered})
    for (const auto& item : *items)
      if (item.id == item_id) return item;
  return std::nullopt;
}

async::Task<bool> PendingQueueManager::note_in_flight_metadata(std::string session_id,
                                                               std::vector<std::string> item_ids,
                                                               std::string key, nlohmann::json value) {
  std::optional<async::OneshotReceiver<WriteDone>> written;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end() || it->second.purged) co_return false;
    bool noted = false;
    // A parked item too: its outcome is still being told (a turn whose channel left it); and an answered
    // one, whose answer is on its way.
    for (auto* items : {&it->second.in_flight, &it->second.parked, &it->second.answered})
      for (auto& item : *items) {
        if (std::find(item_ids.begin(), item_ids.end(), item.id) == item_ids.end()) continue;
        if (!item.message_metadata || !item.message_metadata->is_object())
          item.message_metadata = nlohmann::json::object();
        (*item.message_metadata)[key] = value;
        noted = true;
      }
    if (!noted) co_return false;
    written.emplace(request_write_waited(session_id, it->second, "[pending] write_pending on note failed: "));
  }
  co_await await_write(std::move(*written), session_id);
  co_return true;
}

bool PendingQueueManager::take_in_flight(SessionState& state, const std::vector<std::string>& item_ids) {
  const auto now = clock_->now();
  const auto before = state.in_flight.size() + state.parked.size();
  auto settled = [&](const events::PendingItem& i) {
    if (std::find(item_ids.begin(), item_ids.end(), i.id) == item_ids.end()) return false;
    if (i.client_message_id && !i.client_message_id->empty())
      state.recently_settled_clients.emplace_back(*i.client_message_id, now);
    return true;
  };
  std::erase_if(state.in_flight, settled);
  // A parked item whose outcome has reached the chat at last leaves too.
  std::erase_if(state.parked, settled);
  return state.in_flight.size() + state.parked.size() != before;
}

bool PendingQueueManager::knows_client_message(const std::string& session_id,
                                               const std::string& client_message_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end()) return false;
  const SessionState& state = it->second;
  auto same = [&](const events::PendingItem& i) { return i.client_message_id == client_message_id; };
  if (std::any_of(state.items.begin(), state.items.end(), same) ||
      std::any_of(state.in_flight.begin(), state.in_flight.end(), same) ||
      std::any_of(state.parked.begin(), state.parked.end(), same) ||
      std::any_of(state.answered.begin(), state.answered.end(), same))
    return true;
  const auto now = clock_->now();
  return std::any_of(state.recently_settled_clients.begin(), state.recently_settled_clients.end(),
                     [&](const auto& c) {
                       return c.first == client_message_id && now - c.second < kPendingDrainedRetention;
                     });
}

void PendingQueueManager::settle_pending_items(const std::string& session_id,
                                               std::vector<std::string> item_ids) {
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) return;
    if (!take_in_flight(it->second, item_ids)) return;
    request_write(session_id, it->second, "[pending] write_pending on settle failed: ");
  }
  drain_after_settle(session_id);
}

void PendingQueueManager::drain_after_settle(const std::string& session_id) {
  bool waiting = false;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) return;
    const SessionState& state = it->second;
    waiting =
        !delivering_to_chat(state.in_flight) && !state.items.empty() && !state.draining && !state.dispatching;
  }
  if (waiting) schedule_pending_drain(session_id, kPendingSettleDelay);
}

std::optional<async::OneshotReceiver<PendingQueueManager::WriteDone>> PendingQueueManager::change_on_file(
    const std::string& session_id, const char* failure_log,
    const std::function<bool(SessionState&)>& change) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end() || !change(it->second)) return std::nullopt;
  return request_write_waited(session_id, it->second, failure_log);
}

async::Task<void> PendingQueueManager::park_pending_items(std::string session_id,
                                                          std::vector<std::string> item_ids) {
  auto written =
      change_on_file(session_id, "[pending] write_pending on park failed: ", [&](SessionState& state) {
        return std::erase_if(state.in_flight, [&](const events::PendingItem& i) {
                 if (std::find(item_ids.begin(), item_ids.end(), i.id) == item_ids.end()) return false;
                 state.parked.push_back(i);
                 return true;
               }) > 0;
      });
  if (!written) co_return;
  co_await await_write(std::move(*written), session_id);
  drain_after_settle(session_id);
}

async::Task<bool> PendingQueueManager::park_answered_item(std::string session_id, std::string item_id,
                                                          bool handed_out) {
  std::optional<async::OneshotReceiver<WriteDone>> written;
  bool was_queued = false;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) co_return false;
    SessionState& state = it->second;
    auto same = [&](const events::PendingItem& i) { return i.id == item_id; };
    auto move_out = [&](std::vector<events::PendingItem>& from) {
      auto found = std::find_if(from.begin(), from.end(), same);
      if (found == from.end()) return false;
      state.answered.push_back(std::move(*found));
      from.erase(found);
      return true;
    };
    was_queued = !handed_out && move_out(state.items);
    if (!was_queued && !(handed_out && move_out(state.in_flight))) co_return false;
    written.emplace(request_write_waited(session_id, state, "[pending] write_pending on answer failed: "));
  }
  co_await await_write(std::move(*written), session_id);
  // Gone from the queue as the page shows it.
  if (was_queued) {
    events::RuntimeEvent removed = events::event::PendingRemoved{item_id};
    co_await emit(session_id, std::move(removed), "[pending] emit PendingRemoved failed: ");
  }
  drain_after_settle(session_id);
  co_return true;
}

async::Task<void> PendingQueueManager::settle_answered_items_on_file(std::string session_id,
                                                                     std::vector<std::string> item_ids) {
  auto written =
      change_on_file(session_id, "[pending] write_pending on settle failed: ", [&](SessionState& state) {
        const auto now = clock_->now();
        return std::erase_if(state.answered, [&](const events::PendingItem& i) {
                 if (std::find(item_ids.begin(), item_ids.end(), i.id) == item_ids.end()) return false;
                 if (i.client_message_id && !i.client_message_id->empty())
                   state.recently_settled_clients.emplace_back(*i.client_message_id, now);
                 return true;
               }) > 0;
      });
  if (!written) co_return;
  co_await await_write(std::move(*written), session_id);
}

async::Task<void> PendingQueueManager::note_answered_items_sent(std::string session_id,
                                                                std::vector<std::string> item_ids, bool sent) {
  auto written =
      change_on_file(session_id, "[pending] write_pending on note failed: ", [&](SessionState& state) {
        bool noted = false;
        for (auto& item : state.answered) {
          if (std::find(item_ids.begin(), item_ids.end(), item.id) == item_ids.end()) continue;
          if (!item.message_metadata || !item.message_metadata->is_object())
            item.message_metadata = nlohmann::json::object();
          if (sent)
            (*item.message_metadata)[kPendingOutcomeSentKey] = true;
          else
            item.message_metadata->erase(kPendingOutcomeSentKey);
          noted = true;
        }
        return noted;
      });
  if (!written) co_return;
  co_await await_write(std::move(*written), session_id);
}

async::Task<void> PendingQueueManager::unsend_answered_items(std::string session_id,
                                                             std::vector<std::string> item_ids) {
  auto written =
      change_on_file(session_id, "[pending] write_pending on unsend failed: ", [&](SessionState& state) {
        return std::erase_if(state.answered, [&](events::PendingItem& i) {
                 if (std::find(item_ids.begin(), item_ids.end(), i.id) == item_ids.end()) return false;
                 if (i.message_metadata && i.message_metadata->is_object())
                   i.message_metadata->erase(kPendingOutcomeSentKey);
                 state.parked.push_back(std::move(i));
                 return true;
               }) > 0;
      });
  if (!written) co_return;
  co_await await_write(std::move(*written), session_id);
}

async::Task<void> PendingQueueManager::settle_pending_items_on_file(std::string session_id,
                                                                    std::vector<std::string> item_ids) {
  auto written = change_on_file(session_id, "[pending] write_pending on settle failed: ",
                                [&](SessionState& state) { return take_in_flight(state, item_ids); });
  if (!written) co_return;
  co_await await_write(std::move(*written), session_id);
  drain_after_settle(session_id);
}

async::Task<void> PendingQueueManager::return_to_queue(std::string session_id,
                                                       std::vector<events::PendingItem> items) {
  std::optional<async::OneshotReceiver<WriteDone>> written;
  {
    auto states = lock_states();
    SessionState& state = (*states)[session_id];
    if (state.purged) co_return;
    auto returned = [&](const events::PendingItem& i) {
      return std::any_of(items.begin(), items.end(),
                         [&](const events::PendingItem& r) { return r.id == i.id; });
    };
    std::erase_if(state.in_flight, returned);
    std::erase_if(state.items, returned);
    state.items.insert(state.items.begin(), items.begin(), items.end());
    written.emplace(request_write_waited(session_id, state, "[pending] write_pending on return failed: "));
  }
  co_await await_write(std::move(*written), session_id);
  kick_pending_session_after_settle(session_id);
}

async::Task<void> PendingQueueManager::purge_pending_session(std::string session_id) {
  auto directory = directory_;
  auto count = [directory, session_id] {
    return storage::file_store::conversation_reinstall_count(directory->store_root().parent_path(), session_id);
  };
  const std::uint64_t reinstalls = (co_await async::run_blocking(std::move(count))).value_or(0);
  std::optional<async::OneshotReceiver<WriteDone>> written;
  {
    auto states = lock_states();
    SessionState& state = (*states)[session_id];
    state.purged = true;
    state.purged_at_reinstall = reinstalls;
    state.items.clear();
    state.in_flight.clear();
    state.parked.clear();
    state.answered.clear();
    state.dispatching = false;
    if (state.drain_task) state.drain_task->abort();
    state.drain_task.reset();
    ++state.drain_generation;
    // Writes of one session run in order: once this one is done, no earlier one is still under way.
    written.emplace(request_write_waited(session_id, state, "[pending] purge of pending.json failed: "));
  }
  co_await await_write(std::move(*written), session_id);
}

void PendingQueueManager::reopen_pending_session(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end()) return;
  it->second.purged = false;
  forget_if_settled(*states, it);
}

bool PendingQueueManager::is_purged(const std::string& session_id) {
  std::uint64_t purged_at = 0;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end() || !it->second.purged) return false;
    purged_at = it->second.purged_at_reinstall;
  }
  // The store's root key is known since the purge: this asks memory only.
  if (storage::file_store::conversation_reinstall_count(directory_->store_root().parent_path(), session_id) <=
      purged_at)
    return true;
  reopen_pending_session(session_id);
  return false;
}

std::optional<std::uint32_t> PendingQueueManager::pending_retry_count(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end()) return 0;
  return it->second.retry_count;
}

// ---- kicks and scheduling ----

void PendingQueueManager::release_pending_session(const std::string& session_id) {
  std::size_t waiting = 0;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) return;
    it->second.dispatching = false;
    waiting = it->second.items.size();
    if (waiting == 0) forget_if_settled(*states, it);
  }
  if (waiting != 0) kick_pending_session(session_id);
}

void PendingQueueManager::kick_pending_session(const std::string& session_id) {
  reset_pending_retry_count(session_id);
  schedule_pending_drain(session_id, async::Duration::zero());
}

void PendingQueueManager::kick_pending_session_after_settle(const std::string& session_id) {
  reset_pending_retry_count(session_id);
  schedule_pending_drain(session_id, kPendingSettleDelay);
}

void PendingQueueManager::kick_all_pending_sessions() {
  std::vector<std::string> waiting;
  {
    auto states = lock_states();
    for (const auto& [id, state] : *states)
      if (!state.items.empty()) waiting.push_back(id);
  }
  for (const auto& id : waiting) kick_pending_session(id);
}

void PendingQueueManager::reset_pending_retry_count(const std::string& session_id) {
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it != states->end()) it->second.retry_count = 0;
}

void PendingQueueManager::schedule_pending_drain(std::string session_id, async::Duration delay) {
  std::weak_ptr<PendingQueueManager> weak = weak_from_this();
  auto states = lock_states();
  auto it = states->find(session_id);
  if (it == states->end()) return;
  SessionState& state = it->second;
  state.dispatching = false;
  if (state.items.empty()) {
    forget_if_settled(*states, it);
    return;
  }
  {
    std::lock_guard lock(background_mutex_);
    if (stopped_) return;
  }
  if (state.drain_task) state.drain_task->abort();
  state.drain_task.reset();
  const std::uint64_t generation = ++state.drain_generation;
  async::Clock* clock = clock_;
  state.drain_task = async::spawn(
      executor_, [weak, session_id, delay, generation, clock](CancelToken token) -> async::Task<void> {
        co_await yield_to_spawner();
        co_await drain_pending_session(weak, session_id, delay, generation, clock, token);
      });
}

async::Task<void> PendingQueueManager::stop() {
  std::vector<async::TaskHandle> tasks;
  {
    auto states = lock_states();
    {
      std::lock_guard lock(background_mutex_);
      stopped_ = true;
    }
    for (auto& [session, state] : *states) {
      if (!state.drain_task) continue;
      state.drain_task->abort();
      tasks.push_back(*state.drain_task);
      state.drain_task.reset();
    }
  }
  for (auto& task : tasks) (void)co_await task.join();
  // A drain that got as far as dispatching may have asked for a write: the writers go last.
  tasks.clear();
  {
    std::lock_guard lock(background_mutex_);
    tasks.swap(writers_);
  }
  for (auto& task : tasks) (void)co_await task.join();
}

async::Task<void> PendingQueueManager::set_pending_dispatcher(std::shared_ptr<PendingDispatcher> dispatcher) {
  auto write = co_await dispatcher_lock_.write();
  dispatcher_ = std::move(dispatcher);
}

// ---- the drain ----

async::Task<void> PendingQueueManager::drain_pending_session(std::weak_ptr<PendingQueueManager> weak,
                                                             std::string session_id, async::Duration delay,
                                                             std::uint64_t generation, async::Clock* clock,
                                                             CancelToken token) {
  co_await clock->sleep_for(delay);
  auto self = weak.lock();
  if (!self) co_return;

  std::shared_ptr<PendingDispatcher> dispatcher;
  {
    auto read = co_await self->dispatcher_lock_.read();
    dispatcher = self->dispatcher_;
  }

  std::vector<events::PendingItem> taken;
  {
    auto states = self->lock_states();
    auto it = states->find(session_id);
    // A newer scheduling replaced this drain after it woke: that one does the work.
    if (it == states->end() || token.is_cancelled() || it->second.drain_generation != generation) co_return;
    SessionState& state = it->second;
    if (self->session_busy(session_id)) {
      TLOG_INFO(kLogTarget, "[pending] drain skipped — session {} still busy", session_id);
      co_return;
    }
    if (state.items.empty()) co_return;
    // The drain before this one still starts its batches; it drains again when it is done. A turn in
    // front still delivering its outcome drains the rest once it has.
    if (state.draining || delivering_to_chat(state.in_flight)) co_return;
    if (!dispatcher) {
      // Taking the items now would lose them: they wait for a dispatcher and the next kick.
      TLOG_WARN(kLogTarget, "[pending] no dispatcher set; items remain queued");
      co_return;
    }
    state.dispatching = false;
    state.draining = true;
    taken = std::exchange(state.items, {});
    // On file until their run settles them.
    for (const auto& item : taken)
      if (!events::is_resume_marker(item)) state.in_flight.push_back(item);
    state.drain_task.reset();  // this task: a later scheduling starts a new one beside it
    const auto now = self->clock_->now();
    for (const auto& item : taken) state.recently_drained.emplace_back(item.id, now);
    if (now >= async::Clock::MonoTime::min() + kPendingDrainedRetention) {  // else nothing is that old
      const auto horizon = now - kPendingDrainedRetention;
      while (!state.recently_drained.empty() && state.recently_drained.front().second < horizon)
        state.recently_drained.pop_front();
    }
  }
  co_await self->drain_taken(std::move(session_id), std::move(taken), std::move(dispatcher));
}

async::Task<void> PendingQueueManager::drain_taken(std::string session_id,
                                                   std::vector<events::PendingItem> taken,
                                                   std::shared_ptr<PendingDispatcher> dispatcher) {
  std::vector<std::string> drained_ids;
  drained_ids.reserve(taken.size());
  for (const auto& item : taken) drained_ids.push_back(item.id);
  const auto before = taken.size();
  std::erase_if(taken, [](const events::PendingItem& item) { return events::is_resume_marker(item); });
  if (taken.size() != before)
    TLOG_INFO(kLogTarget, "[pending] dropped {} internal task-notification resume sentinel(s)",
              before - taken.size());

  // However this drain ends (also when its task is dropped), the session is handed out again.
  struct DrainingMark {
    PendingQueueManager* self;
    const std::string& session_id;
    bool drain_next = true;
    ~DrainingMark() {
      try {
        self->end_draining(session_id, drain_next);
      } catch (const PendingMutexPoisoned&) {
      }
    }
  } mark{this, session_id};

  Status cleared = co_await write_and_wait(session_id);
  if (!cleared)
    TLOG_WARN(kLogTarget, "[pending] clearing pending.json failed: {}", cleared.error().full_text());
  events::RuntimeEvent drained = events::event::PendingDrained{std::move(drained_ids)};
  co_await emit(session_id, std::move(drained), "[pending] emit PendingDrained failed: ");
  if (taken.empty()) co_return;

  PendingQueueManager::PendingAloneRule alone;
  {
    std::lock_guard lock(listener_mutex_);
    alone = answered_alone_;
  }
  auto batches = group_pending_batches(std::move(taken));
  if (alone) {
    std::vector<std::vector<events::PendingItem>> apart;
    for (auto& batch : batches) {
      std::vector<events::PendingItem> together;
      for (auto& item : batch) {
        if (alone(item)) {
          if (!together.empty()) apart.push_back(std::exchange(together, {}));
          apart.push_back({std::move(item)});
        } else {
          together.push_back(std::move(item));
        }
      }
      if (!together.empty()) apart.push_back(std::move(together));
    }
    batches = std::move(apart);
  }
  // Which batches hold an item put back at start; those ids are restored only once.
  std::vector<bool> put_back(batches.size(), false);
  std::set<std::string> put_back_ids;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it != states->end())
      for (std::size_t i = 0; i < batches.size(); ++i)
        for (const auto& item : batches[i])
          if (it->second.restored_ids.erase(item.id) != 0) {
            put_back[i] = true;
            put_back_ids.insert(item.id);
          }
  }
  std::size_t failed_at = batches.size();
  std::optional<PendingDispatchError> failure;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    PendingChatRequest request = chat_request_for_batch(session_id, batches[i]);
    request.restored_turn = put_back[i];
    PendingDispatchStatus sent = co_await dispatcher->dispatch(std::move(request));
    if (!sent) {
      failed_at = i;
      failure = std::move(sent.error());
      break;
    }
  }
  if (!failure) co_return;
  // The retry below schedules what comes next.
  mark.drain_next = false;

  TLOG_ERROR(kLogTarget, "[pending] dispatcher failed for session {}: {}", session_id,
             pending_dispatch_error_text(*failure));
  const bool permanent = is_permanent(*failure);
  std::vector<events::PendingItem> requeue;
  for (std::size_t i = failed_at; i < batches.size(); ++i)
    for (auto& item : batches[i]) requeue.push_back(std::move(item));

  std::vector<events::PendingItem> snapshot;
  std::optional<async::Duration> retry_delay;
  std::uint32_t retry = 0;
  {
    auto states = lock_states();
    SessionState& state = (*states)[session_id];
    // A deleted conversation's items are not brought back.
    if (state.purged) requeue.clear();
    std::erase_if(state.in_flight, [&](const events::PendingItem& i) {
      return std::any_of(requeue.begin(), requeue.end(),
                         [&](const events::PendingItem& r) { return r.id == i.id; });
    });
    // A put-back item whose run could not start is still one when it is offered again.
    for (const auto& item : requeue)
      if (put_back_ids.contains(item.id)) state.restored_ids.insert(item.id);
    for (auto& item : state.items) requeue.push_back(std::move(item));
    state.items = std::move(requeue);
    if (state.retry_count != std::numeric_limits<std::uint32_t>::max()) ++state.retry_count;
    retry = state.retry_count;
    if (!permanent && retry <= kPendingMaxRetries)
      retry_delay = std::chrono::duration_cast<async::Duration>(kPendingRetryBaseDelay) * (1u << (retry - 1));
    snapshot = state.items;
  }
  (void)co_await write_and_wait(session_id);  // the queue in memory stays authoritative either way
  events::RuntimeEvent restored = events::event::PendingSnapshot{std::move(snapshot)};
  co_await emit(session_id, std::move(restored), "[pending] emit restored PendingSnapshot failed: ");
  if (retry_delay) {
    TLOG_WARN(kLogTarget, "[pending] retrying dispatch for session {} in {} (retry {}/{})", session_id,
              duration_debug_text(*retry_delay), retry, kPendingMaxRetries);
    schedule_pending_drain(session_id, *retry_delay);
  } else if (permanent) {
    TLOG_ERROR(kLogTarget, "[pending] permanent dispatch failure for session {}; items remain queued",
               session_id);
  } else {
    TLOG_ERROR(kLogTarget, "[pending] dispatch retries exhausted for session {}; items remain queued",
               session_id);
  }
}

void PendingQueueManager::end_draining(const std::string& session_id, bool drain_next) {
  bool waiting = false;
  {
    auto states = lock_states();
    auto it = states->find(session_id);
    if (it == states->end()) return;
    it->second.draining = false;
    waiting = !it->second.items.empty();
    if (!waiting) forget_if_settled(*states, it);
  }
  // What arrived while the batches ran waits no restart: the turn in front of it has ended.
  if (waiting && drain_next) schedule_pending_drain(session_id, kPendingSettleDelay);
}

std::string pending_dispatch_error_text(const PendingDispatchError& error) {
  if (const auto* e = std::get_if<Error>(&error)) return e->full_text();
  return std::get<PermanentPendingDispatchError>(error).message;
}

}  // namespace tarvo::runtime::pending
