#include "web_api/schedules/schedule_recovery.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/json_record.h"
#include "logging/logging.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agent/team_view.h"
#include "runtime/employee/run_mark.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// Taken when the program is loaded, before any firing of this life can begin.
const agenda::UtcTime kProcessStartedAt = std::chrono::system_clock::now();

bool is_final_answer(const nlohmann::json& m) {
  if (!m.is_object()) return false;
  auto role = m.find("role");
  if (role == m.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") return false;
  auto calls = m.find("toolCalls");
  if (calls != m.end() && calls->is_array() && !calls->empty()) return false;
  static const nlohmann::json::json_pointer text_at("/content/text");
  if (!m.contains(text_at)) return false;
  const auto& text = m.at(text_at);
  return text.is_string() && !unicode::trim(text.get_ref<const std::string&>()).empty();
}

std::optional<agenda::UtcTime> created_at(const nlohmann::json& m) {
  auto it = m.find("createdAt");
  if (it == m.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::optional<agenda::Occurrence> recover_occurrence_from_messages(const agenda::Occurrence& occurrence,
                                                                   const std::vector<nlohmann::json>& messages) {
  auto found = std::find_if(messages.rbegin(), messages.rend(), is_final_answer);
  if (found == messages.rend()) return std::nullopt;
  const nlohmann::json& m = *found;
  agenda::Occurrence copy = occurrence;
  copy.finished_at = agenda::AgendaTime(created_at(m).value_or(std::chrono::system_clock::now()));
  auto error = m.find("error");
  if (error != m.end() && !error->is_null()) {
    copy.status = agenda::OccurrenceStatus::Failed;
    std::string summary = "任务执行失败";
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string() &&
          !unicode::trim(message->get_ref<const std::string&>()).empty())
        summary = message->get<std::string>();
    }
    copy.error_summary = std::move(summary);
  } else {
    copy.status = agenda::OccurrenceStatus::Succeeded;
  }
  return copy;
}

std::optional<agenda::Occurrence> recover_occurrence_from_conversation(const agenda::Occurrence& occurrence,
                                                                       const fs::path& store_root) {
  auto messages = runtime::agent::load_conversation_messages_json(store_root, occurrence.conversation_id);
  if (!messages) return std::nullopt;
  return recover_occurrence_from_messages(occurrence, *messages);
}

agenda::UtcTime process_started_at() { return kProcessStartedAt; }

std::optional<agenda::Occurrence> settle_stale_occurrence(const agenda::Occurrence& occurrence,
                                                          const fs::path& store_root,
                                                          agenda::UtcTime interrupted_before, agenda::UtcTime now) {
  if (auto recovered = recover_occurrence_from_conversation(occurrence, store_root)) return recovered;
  if (occurrence.started_at.value >= interrupted_before) return std::nullopt;
  agenda::Occurrence closed = occurrence;
  closed.finished_at = agenda::AgendaTime(now);
  closed.status = agenda::OccurrenceStatus::Failed;
  closed.error_summary = runtime::employee::kInterruptedRunText;
  return closed;
}

std::vector<agenda::Occurrence> recover_stale_occurrences(std::vector<agenda::Occurrence> listed,
                                                          const std::vector<std::string>& active,
                                                          const agenda::AgendaStore& writes,
                                                          const fs::path& store_root,
                                                          agenda::UtcTime interrupted_before) {
  const std::set<std::string> running(active.begin(), active.end());
  std::set<std::string> unrecovered;
  for (auto& occurrence : listed) {
    if (occurrence.status != agenda::OccurrenceStatus::Running) continue;
    if (running.count(occurrence.conversation_id)) continue;
    auto recovered = settle_stale_occurrence(occurrence, store_root, interrupted_before, writes.now());
    if (!recovered) {
      unrecovered.insert(occurrence.id);
      continue;
    }
    if (Status appended = agenda::append_agenda_occurrence(writes, *recovered); !appended)
      TLOG_WARN(kTarget, "[web-api] recovered agenda occurrence write failed occurrence={} error={}", occurrence.id,
                appended.error().message());
    occurrence = std::move(*recovered);
  }
  // An unrecoverable firing of this life is only hidden: the next listing tries it again.
  listed.erase(std::remove_if(listed.begin(), listed.end(),
                              [&](const agenda::Occurrence& o) { return unrecovered.count(o.id) > 0; }),
               listed.end());
  return listed;
}

std::optional<fs::path> conversation_store_root(const WebApiState& state) {
  const auto& resolver = core(state).store_resolver;
  if (!resolver) return std::nullopt;
  if (resolver->user_storage) {
    if (auto store = resolver->user_storage->file_store()) return store->root();
  }
  if (resolver->root_store) return resolver->root_store->root();
  return std::nullopt;
}

async::Task<ApiResult<nlohmann::json>> list_schedule_occurrences(std::shared_ptr<WebApiState> state,
                                                                 std::string item_id, std::size_t limit) {
  auto storage = core(*state).user_storage;
  if (!storage) co_return tl::unexpected(not_signed_in_error());
  auto paths = storage->require_paths();
  if (!paths) co_return tl::unexpected(unprocessable_error(paths.error().message()));
  const agenda::AgendaStore reads = agenda::agenda_store_at(paths->user_root);
  auto load = [reads, item_id, limit] { return agenda::load_agenda_occurrences(reads, item_id, limit); };
  auto listed = co_await async::run_blocking(std::move(load));
  if (!listed) co_return tl::unexpected(unprocessable_error(listed.error().message()));
  const auto store_root = conversation_store_root(*state);
  // The writes go through a second store value, opened for the signed-in user as it is now.
  auto again = storage->require_paths();
  if (!again) co_return tl::unexpected(unprocessable_error(again.error().message()));
  const agenda::AgendaStore writes = agenda::agenda_store_at(again->user_root);

  std::vector<agenda::Occurrence> answer = std::move(*listed);
  const bool any_running = std::any_of(answer.begin(), answer.end(), [](const agenda::Occurrence& o) {
    return o.status == agenda::OccurrenceStatus::Running;
  });
  if (any_running && store_root) {
    auto runs = agent_slots(*state).active_runs;
    // Held from before the first recovery to after the last append: no run starts or ends meanwhile.
    auto guard = co_await runs->lock.read();
    std::vector<std::string> active;
    for (const auto& [conversation, run] : runs->runs) active.push_back(conversation);
    auto recover = [listed = std::move(answer), active = std::move(active), writes, root = *store_root]() mutable {
      return recover_stale_occurrences(std::move(listed), active, writes, root, process_started_at());
    };
    auto recovered = co_await async::run_blocking(std::move(recover));
    if (!recovered) co_return tl::unexpected(unprocessable_error(recovered.error().message()));
    answer = std::move(*recovered);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& o : answer) list.push_back(nlohmann::json::parse(tarvo::to_json_text(o)));
  co_return list;
}

Result<std::vector<agenda::AgendaItem>> settle_ended_schedules(const agenda::AgendaStore& store,
                                                               std::vector<agenda::AgendaItem> items,
                                                               const fs::path& store_root) {
  for (auto& item : items) {
    if (item.status != agenda::AgendaStatus::Active || item.next_fire_at || item.occurrence_count == 0) continue;
    auto occurrences = agenda::load_agenda_occurrences(store, item.id, agenda::kAllOccurrences);
    if (!occurrences) return fail(occurrences.error());
    auto latest = std::find_if(occurrences->begin(), occurrences->end(), [](const agenda::Occurrence& o) {
      return o.trigger_source == agenda::TriggerSource::Scheduled;
    });
    if (latest == occurrences->end()) continue;
    agenda::Occurrence occurrence = *latest;
    if (occurrence.status == agenda::OccurrenceStatus::Running) {
      auto recovered = recover_occurrence_from_conversation(occurrence, store_root);
      if (!recovered) continue;
      if (Status appended = agenda::append_agenda_occurrence(store, *recovered); !appended) return fail(appended.error());
      occurrence = std::move(*recovered);
    }
    if (occurrence.status == agenda::OccurrenceStatus::Running) continue;
    auto completed = agenda::mark_agenda_item_completed(store, item.id);
    if (!completed) return fail(completed.error());
    item = std::move(*completed);
  }
  return items;
}

Result<std::size_t> close_interrupted_firings(const agenda::AgendaStore& store, const fs::path& store_root,
                                              agenda::UtcTime started_before) {
  auto items = agenda::load_all_agenda_items(store);
  if (!items) return fail(items.error());
  std::size_t closed = 0;
  for (const auto& item : *items) {
    auto occurrences = agenda::load_agenda_occurrences(store, item.id, agenda::kAllOccurrences);
    if (!occurrences) {
      // One unreadable history holds up no other item.
      TLOG_WARN(kTarget, "[web-api] agenda occurrences unreadable item={} error={}", item.id,
                occurrences.error().message());
      continue;
    }
    for (const auto& occurrence : *occurrences) {
      if (occurrence.status != agenda::OccurrenceStatus::Running || occurrence.started_at.value >= started_before)
        continue;
      auto settled = settle_stale_occurrence(occurrence, store_root, started_before, store.now());
      if (!settled) continue;
      if (Status appended = agenda::append_agenda_occurrence(store, *settled); !appended) return fail(appended.error());
      ++closed;
    }
  }
  // As the firing's own end would have: a one-shot item with nothing left to fire completes (a recurring one
  // moved on when it fired). The schedule list settles the same way, so whichever comes first does it.
  if (auto settled = settle_ended_schedules(store, std::move(*items), store_root); !settled)
    return fail(settled.error());
  return closed;
}

void close_interrupted_runs_at_start(const WebApiState& state, agenda::UtcTime started_before) {
  auto storage = core(state).user_storage;
  if (!storage) return;
  auto paths = storage->require_paths();
  if (!paths) return;  // nobody signed in: the occurrence listing closes the firings later
  if (auto root = conversation_store_root(state)) {
    auto closed = close_interrupted_firings(agenda::agenda_store_at(paths->user_root), *root, started_before);
    if (!closed)
      TLOG_WARN(kTarget, "[web-api] closing interrupted agenda firings failed: {}", closed.error().message());
    else if (*closed > 0)
      TLOG_INFO(kTarget, "[web-api] closed {} agenda firings interrupted by the end of the last process", *closed);
  }
  auto runs = runtime::employee::close_interrupted_employee_runs(paths->user_root / "employees", started_before);
  if (!runs) TLOG_WARN(kTarget, "[web-api] closing interrupted employee runs failed: {}", runs.error().message());
}

}  // namespace tarvo::web_api
