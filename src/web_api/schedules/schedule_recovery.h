#pragma once
// Firings left "running" after their turn ended (a lost watcher, a restart) get their outcome from the
// conversation's final answer: when the schedule's firings are listed, and when the list settles
// schedules that have nothing left to fire.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/occurrence.h"
#include "web_api/http/api_error.h"

namespace tarvo::runtime::agenda {
class AgendaStore;
}

namespace tarvo::web_api {

struct WebApiState;

// The occurrence closed from the latest assistant message with text and no tool calls, or none when the
// conversation shows no such answer or cannot be read. Writes nothing. Blocking.
std::optional<runtime::agenda::Occurrence> recover_occurrence_from_conversation(
    const runtime::agenda::Occurrence& occurrence, const std::filesystem::path& store_root);

// The same over messages already read.
std::optional<runtime::agenda::Occurrence> recover_occurrence_from_messages(
    const runtime::agenda::Occurrence& occurrence, const std::vector<nlohmann::json>& messages);

// When this process was loaded: a firing that started before it was cut off by the end of an earlier one.
runtime::agenda::UtcTime process_started_at();

// A stale firing's outcome: from its conversation's final answer where there is one; otherwise, for a
// firing started before `interrupted_before`, "failed" at `now` with the interruption text; else none.
std::optional<runtime::agenda::Occurrence> settle_stale_occurrence(const runtime::agenda::Occurrence& occurrence,
                                                                   const std::filesystem::path& store_root,
                                                                   runtime::agenda::UtcTime interrupted_before,
                                                                   runtime::agenda::UtcTime now);

// Settles every stale listed occurrence ("running" and its conversation not in `active`), appending each
// update; the ones without an outcome (a firing of this process whose conversation shows no answer) are
// left out of the answer. Blocking; the caller holds the active-run table's lock across it, so a run cannot
// start or end between the test and the append.
std::vector<runtime::agenda::Occurrence> recover_stale_occurrences(
    std::vector<runtime::agenda::Occurrence> listed, const std::vector<std::string>& active,
    const runtime::agenda::AgendaStore& writes, const std::filesystem::path& store_root,
    runtime::agenda::UtcTime interrupted_before);

// GET .../occurrences: the newest `limit` firings of the item, stale ones recovered.
async::Task<ApiResult<nlohmann::json>> list_schedule_occurrences(std::shared_ptr<WebApiState> state,
                                                                 std::string item_id, std::size_t limit);

// The list route's settling: an active item with nothing left to fire whose latest scheduled firing has
// ended (or is recovered now) becomes "completed"; the stored item replaces the loaded one. Blocking.
Result<std::vector<runtime::agenda::AgendaItem>> settle_ended_schedules(
    const runtime::agenda::AgendaStore& store, std::vector<runtime::agenda::AgendaItem> items,
    const std::filesystem::path& store_root);

// The conversation file store's root the recovery reads: the signed-in user's, else the fallback one.
std::optional<std::filesystem::path> conversation_store_root(const WebApiState& state);

// Every "running" firing of every item that started before `started_before` is settled and appended
// (never started again); then every item settles as in the schedule list, so a one-shot whose firing has
// ended completes. Answers how many firings were closed. Blocking.
Result<std::size_t> close_interrupted_firings(const runtime::agenda::AgendaStore& store,
                                              const std::filesystem::path& store_root,
                                              runtime::agenda::UtcTime started_before);

// At start, for the signed-in user: the firings and the employee runs that the end of the last process cut
// off are closed (failures are logged). Blocking.
void close_interrupted_runs_at_start(const WebApiState& state, runtime::agenda::UtcTime started_before);

}  // namespace tarvo::web_api
